#pragma once

#include "CommandServer.h"
#include "Certificate.h"
#include "Control.h"
#include "HttpFront.h"
#include "Rest.h"

#include <QTemporaryDir>

#include <memory>

namespace quelmo::standin {

struct Options {
    quint16 port = 0;     // 0 = free ports; else the backend's port, the others follow it
    QString dataDir;      // empty = a temporary folder removed on exit
    QString anonKey;      // default: the build's anon key
    QString webSocketHost; // default: the build's WebSocket host name
    int accessTokenLifetime = 3600;
    // How long a connection may take to send a request (tests shorten it).
    std::chrono::milliseconds requestTimeout = HttpFront::defaultRequestTimeout;
    // How long a realtime socket may stay silent (tests shorten it).
    std::chrono::milliseconds realtimeTimeout = Realtime::defaultIdleTimeout;

    // Parses the command line; returns the error text or "".
    QString parse(const QStringList& arguments);
};

// The whole stand-in: the backend (auth, tables, realtime, functions, sign-in page, favicons) on
// plain HTTP, the filtering resolver over HTTPS, the command WebSocket server over TLS and the
// control API, all on loopback.
class StandIn : public QObject {
    Q_OBJECT
public:
    explicit StandIn(QObject* parent = nullptr);
    ~StandIn() override;

    QString start(const Options& options); // "" or the error

    // The KEY=VALUE lines clients need, in print order.
    QList<QPair<QString, QString>> values() const { return m_values; }

private:
    HttpReply routeBackend(const HttpRequest& request);

    std::unique_ptr<QTemporaryDir> m_tempDir;
    std::unique_ptr<Database> m_db;
    std::unique_ptr<Auth> m_auth;
    std::unique_ptr<Rest> m_rest;
    std::unique_ptr<DohResolver> m_resolver;
    std::unique_ptr<Functions> m_functions;
    std::unique_ptr<Realtime> m_realtime;
    std::unique_ptr<CommandServer> m_commands;
    std::unique_ptr<Control> m_control;
    Faults m_faults;
    std::unique_ptr<HttpFront> m_backend;
    std::unique_ptr<HttpFront> m_doh;
    std::unique_ptr<HttpFront> m_controlServer;
    QList<QPair<QString, QString>> m_values;
};

} // namespace quelmo::standin
