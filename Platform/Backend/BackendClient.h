#pragma once

#include "Auth.h"
#include "BackendResult.h"
#include "Query.h"
#include "Realtime.h"
#include "Transport.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

namespace quelmo {

// The application's one client of the hosted backend: auth (sessions kept in the keychain),
// table queries and realtime channels. Edge Functions are called by hand (edgeFunctionRequest).
class BackendClient : public QObject {
    Q_OBJECT
public:
    // Made once, by whichever thread asks first, from Settings::current() (backendURL and
    // anonKey); lives until the process ends, in the main thread. A "caFile" in the override
    // file is trusted for every connection (the local stand-in's certificate).
    static BackendClient& shared();

    // Own clients for tests; keychainAccount keeps their stored sessions apart.
    BackendClient(QString backendURL, QString anonKey, QString keychainAccount = {}, QObject* parent = nullptr);
    ~BackendClient() override;

    AuthClient& auth() { return *m_auth; }
    QueryBuilder from(const QString& table) { return QueryBuilder(this, table); }

    // The realtime channel of that name (the open one, else a new one).
    RealtimeChannel* channel(const QString& name) { return m_realtime->channel(name); }
    QCoro::Task<> removeChannel(RealtimeChannel* channel) { return m_realtime->removeChannel(channel); }
    RealtimeClient& realtime() { return *m_realtime; }

    const Transport& transport() const { return m_transport; }

    // The keychain item that holds the session.
    static constexpr const char* keychainService = "com.quelmo.mac.backend-session";

    // Sends a table request with the session's token; used by QueryBuilder::execute.
    static QCoro::Task<BackendResult> send(BackendClient* client, QueryBuilder::Request request, bool single,
                                           bool maybeSingle);

private:
    QCoro::Task<QString> bearerToken();

    Transport m_transport;
    AuthClient* m_auth;
    RealtimeClient* m_realtime;
};

} // namespace quelmo
