#pragma once

#include <QHash>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>

namespace quelmo {

class RealtimeClient;

enum class RealtimeEvent { Insert, Update, Delete, All };

// One channel ("realtime:<name>") on the shared realtime connection. Register change streams,
// then subscribe. Lives until RealtimeClient::removeChannel.
class RealtimeChannel : public QObject {
    Q_OBJECT
public:
    enum class State { Closed, Joining, Joined, Leaving, Errored };

    // The payload given to callbacks is the change as the server sent it, with at least
    // "type" ("INSERT", "UPDATE", "DELETE"), "schema", "table", "commit_timestamp",
    // "record" (the new row; {} for deletes) and "old_record" (the old row; {} for inserts).
    using Callback = std::function<void(const nlohmann::ordered_json& payload)>;

    const QString& name() const { return m_name; }
    QString topic() const { return QStringLiteral("realtime:") + m_name; }
    State state() const { return m_state; }

    // Register before subscribe(); schema is "public" for every table of this system.
    void onPostgresChanges(RealtimeEvent event, const QString& schema, const QString& table, Callback callback);

    // Joins the channel (connecting first when needed). "" once joined, else the error.
    QCoro::Task<QString> subscribe(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Leaves the channel; no change arrives afterwards.
    QCoro::Task<> unsubscribe();

private:
    friend class RealtimeClient;
    RealtimeChannel(RealtimeClient* client, QString name);

    struct Binding {
        RealtimeEvent event;
        QString schema;
        QString table;
        Callback callback;
        qint64 serverId = -1;
    };

    nlohmann::ordered_json joinPayload(const QString& accessToken) const;
    void sendJoin();
    void handle(const QString& event, const nlohmann::ordered_json& payload, const QString& ref);
    void deliver(const nlohmann::ordered_json& payload);
    void setState(State state);

    QPointer<RealtimeClient> m_client;
    QString m_name;
    State m_state = State::Closed;
    QList<Binding> m_bindings;
    QString m_joinRef;
    QString m_joinError;
    QTimer m_rejoinTimer;
    int m_rejoinAttempts = 0;

signals:
    void stateChanged();
};

// The realtime connection: Phoenix channels over one WebSocket at
// {backendURL}/realtime/v1/websocket?apikey=<anonKey>&vsn=1.0.0. Connects when the first channel
// subscribes, sends a heartbeat every 25 s, reconnects with back-off and rejoins its channels,
// and closes when the last channel is removed. Use it from the thread that created it.
class RealtimeClient : public QObject {
    Q_OBJECT
public:
    RealtimeClient(QString backendURL, QString anonKey, QObject* parent = nullptr);
    ~RealtimeClient() override;

    // The open channel of that name, else a new one registered under it.
    RealtimeChannel* channel(const QString& name);
    QList<RealtimeChannel*> channels() const;
    // Unsubscribes the channel when it is subscribed, forgets it and, when it was the last,
    // closes the connection.
    QCoro::Task<> removeChannel(RealtimeChannel* channel);
    QCoro::Task<> removeAllChannels();

    // The token sent on join; pushed to every joined channel when it changes.
    void setAccessToken(const QString& token);

    bool isConnected() const;
    QUrl endpoint() const;

    // Intervals (tests shorten them).
    std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(25);
    QList<std::chrono::milliseconds> reconnectDelays = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(5), std::chrono::seconds(10)};

signals:
    void connected();
    void disconnected();

private:
    friend class RealtimeChannel;

    void connectSocket();
    void disconnectSocket();
    QString push(const QString& topic, const QString& event, const nlohmann::ordered_json& payload,
                 const QString& joinRef = {});
    QCoro::Task<std::optional<nlohmann::ordered_json>> pushAndWait(const QString& topic, const QString& event,
                                                                   const nlohmann::ordered_json& payload,
                                                                   std::chrono::milliseconds timeout,
                                                                   QString joinRef = {});
    void received(const QString& text);
    void socketClosed();
    void sendHeartbeat();
    void scheduleReconnect();
    std::chrono::milliseconds backoff(int attempt) const;

    QString m_backendURL;
    QString m_anonKey;
    QString m_accessToken;
    QWebSocket m_socket;
    bool m_wanted = false;           // a channel needs the connection
    QMap<QString, RealtimeChannel*> m_channels;
    quint64 m_ref = 0;
    QString m_pendingHeartbeat;
    QTimer m_heartbeatTimer;
    QTimer m_reconnectTimer;
    int m_reconnectAttempts = 0;
    QString m_lastError;             // why the last connection attempt failed
    bool m_resetting = false;        // aborting a half-open socket before the next attempt

signals:
    // A reply (phx_reply) arrived for this ref.
    void replied(const QString& ref);

private:
    QHash<QString, nlohmann::ordered_json> m_replies;
};

} // namespace quelmo
