#pragma once

#include "Database.h"
#include "HttpFront.h"

namespace quelmo::standin {

// One name the resolver blocks for a device: a domain, or a catalogue service id, with the
// schedule of the stored entry it came from (null: at all times).
struct ResolverEntry {
    QString name;
    Json schedule = nullptr;
};

// What the resolver knows of one client id: the device's blocklist and settings as the
// "agh-update-client" function last stored them.
struct ResolverClient {
    QString clientId;
    QString ownerAuthId;
    QString deviceId; // the devices row it was last updated for
    QList<ResolverEntry> domains;
    QList<ResolverEntry> services;
    bool lockdown = false;
    Json filterConfig = nullptr;

    Json toJson() const;
};

// Whether a blocklist entry's schedule (null, "always" or "scheduled" with days, startTime,
// endTime and timezone) blocks at `when`. A window whose end is before its start runs past
// midnight into the next day.
bool scheduleBlocksAt(const Json& schedule, const QDateTime& when);

// Lower case, without a final dot.
QString normalizeDomain(const QString& domain);

// The filtering DNS-over-HTTPS resolver at /dns-query/<client id> (RFC 8484 POST and GET):
// names on the client's blocklist, and every name below them, get 0.0.0.0 / ::; the local zone
// (names under "quelmo.test" and the stand-in's own names) gets loopback answers; everything
// else is REFUSED, so nothing leaves this machine. The client's filter settings come in between
// (FilterSettings.h).
class DohResolver {
public:
    DohResolver(Database& db, QStringList ownNames);

    QString setup();
    QString provision(const QString& ownerAuthId);
    std::optional<ResolverClient> client(const QString& clientId) const;
    void save(const ResolverClient& client);

    HttpReply handle(const HttpRequest& request) const;

    // Every name answered as blocked for this client at `when`: its domains and the main
    // domains of its blocked services whose schedules block then.
    QStringList blockedNames(const ResolverClient& client, const QDateTime& when) const;

    // The answer to one wire-format query for a client with these blocked names; nothing when
    // the bytes are not a query.
    std::optional<QByteArray> resolve(const QByteArray& message, const QStringList& blockedDomains) const;

private:
    Database& m_db;
    QStringList m_ownNames;
};

} // namespace quelmo::standin
