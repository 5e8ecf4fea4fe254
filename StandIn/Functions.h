#pragma once

#include "Auth.h"
#include "DohResolver.h"

namespace quelmo::standin {

// The answer of a function that refuses a call: `status` with {"error": message}.
HttpReply functionError(int status, const QString& message);

// One call of an Edge Function as the control API lists it for tests. Tests look at what the
// app sent, which is a small object: the body is kept only when the request's was at most
// maxKeptBodyBytes (else null), and only the latest maxKeptCalls calls are kept, so a client
// cannot make the stand-in hold what it sends.
struct FunctionCall {
    static constexpr qsizetype maxKeptBodyBytes = 16 * 1024;
    static constexpr qsizetype maxKeptCalls = 1000;

    QString name;
    Json body;
    bool apikeyHeader = false;
    bool userToken = false;
    int status = 0;
    QString at;

    Json toJson() const;
};

// The Edge Functions at /functions/v1/<name>:
//  - "agh-provision": a fresh resolver client id for the signed-in caller;
//  - "agh-update-client": stores the blocklist, lockdown and filter settings of the caller's own
//    device for the resolver, keeping of the pushed entries those whose stored rows are on for
//    that device, each with its schedule;
//  - "send-alert-note": stores a note on an alert the caller may read, as the caller;
//  - "dying-breath": records that a device's protection stopped;
//  - "delete-account": removes the caller's rows and sign-in account (DeleteAccount.h).
class Functions {
public:
    Functions(Database& db, Auth& auth, DohResolver& resolver);

    // A scripted `fault` answers with that status instead; the call is listed all the same.
    HttpReply handle(const HttpRequest& request, std::optional<int> fault = std::nullopt);

    const QList<FunctionCall>& calls() const { return m_calls; }
    const QList<Json>& dyingBreathReports() const { return m_reports; }

private:
    HttpReply dispatch(const QString& name, const HttpRequest& request, const Caller& caller, const Json& body);
    HttpReply provision(const Caller& caller);
    HttpReply updateClient(const Caller& caller, const Json& body);
    // What one blocklist (`custom_rules` or `blocked_services`) of the owner blocks on the device:
    // the pushed names, or every stored one when none are pushed.
    QList<ResolverEntry> entriesForDevice(const Table& rules, const QString& ownerId, const QString& deviceId,
                                          const std::optional<QStringList>& pushed);
    HttpReply dyingBreath(const Caller& caller, const Json& body);

    Database& m_db;
    Auth& m_auth;
    DohResolver& m_resolver;
    QList<FunctionCall> m_calls;
    QList<Json> m_reports;
};

} // namespace quelmo::standin
