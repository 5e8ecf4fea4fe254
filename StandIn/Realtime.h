#pragma once

#include "Auth.h"

#include <QObject>
#include <QPointer>
#include <QWebSocket>

#include <chrono>
#include <memory>

namespace quelmo::standin {

// Realtime at /realtime/v1/websocket?apikey=…&vsn=1.0.0: Phoenix channels (phx_join with
// postgres_changes bindings, heartbeat, access_token, phx_leave) and a "postgres_changes"
// message for every committed insert, update and delete that the channel's user may read.
// A socket that sends nothing for the idle time-out is closed, as the hosted service closes one
// whose heartbeats stopped (clients beat every 25 to 30 s). A socket whose peer does not read
// what is sent to it is closed once its unsent data passes `maxUnsentBytes`, so a client that
// beats but never reads cannot make the stand-in hold its messages without bound.
class Realtime : public QObject {
    Q_OBJECT
public:
    static inline const QString path = QStringLiteral("/realtime/v1/websocket");
    // The hosted service's: the default time-out of its WebSocket transport since the last frame received.
    static constexpr std::chrono::milliseconds defaultIdleTimeout{60000};
    static constexpr qint64 maxUnsentBytes = 1024 * 1024;

    Realtime(Database& db, Auth& auth, QObject* parent = nullptr);
    ~Realtime() override;

    // Takes an upgraded socket from the backend's HTTP server.
    void accept(std::unique_ptr<QWebSocket> socket);
    // Closes every socket (clients then reconnect); returns how many were open.
    int dropAll();
    int connectionCount() const { return int(m_connections.size()); }
    void setIdleTimeout(std::chrono::milliseconds timeout) { m_idleTimeout = timeout; }

private:
    struct Binding {
        qint64 id = 0;
        QString event; // "INSERT", "UPDATE", "DELETE" or "*"
        QString schema;
        QString table; // empty or "*" = every table
        QString filterColumn;
        QString filterValue;
        Json reply;
    };
    struct Channel {
        QString topic;
        Json joinRef;
        Caller caller;
        QList<Binding> bindings;
    };
    struct Connection {
        QPointer<QWebSocket> socket;
        QList<Channel> channels;
        // Its peer stopped reading: it is being closed and gets nothing more.
        bool closing = false;
    };

    void onMessage(Connection* connection, const QString& text);
    void join(Connection* connection, const Json& message);
    void onChange(const Change& change);
    void send(Connection* connection, const QString& topic, const QString& event, const Json& payload,
              const Json& ref, const Json& joinRef = nullptr);
    void remove(QWebSocket* socket);

    Database& m_db;
    Auth& m_auth;
    std::vector<std::unique_ptr<Connection>> m_connections;
    qint64 m_nextBindingId = 1000;
    std::chrono::milliseconds m_idleTimeout = defaultIdleTimeout;
};

} // namespace quelmo::standin
