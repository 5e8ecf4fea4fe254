#include "Realtime.h"

#include "BackendResult.h"
#include "HttpSession.h"
#include "Logger.h"
#include "SignalWait.h"

#include <QSslConfiguration>

namespace quelmo {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac"), QStringLiteral("realtime"));
    return logger;
}

const char* eventName(RealtimeEvent event)
{
    switch (event) {
    case RealtimeEvent::Insert: return "INSERT";
    case RealtimeEvent::Update: return "UPDATE";
    case RealtimeEvent::Delete: return "DELETE";
    case RealtimeEvent::All: break;
    }
    return "*";
}

bool matches(RealtimeEvent event, const QString& type)
{
    return event == RealtimeEvent::All || type == QLatin1String(eventName(event));
}

// The change in the form callers read: "type", "record" and "old_record" always present,
// whichever of the two names the server used for them.
json normalizedChange(const json& data)
{
    json change = data.is_object() ? data : json::object();
    if (!change.contains("type") && change.contains("eventType"))
        change["type"] = change["eventType"];
    if (!change.contains("record"))
        change["record"] = change.contains("new") ? change["new"] : json::object();
    if (!change.contains("old_record"))
        change["old_record"] = change.contains("old") ? change["old"] : json::object();
    if (change["record"].is_null())
        change["record"] = json::object();
    if (change["old_record"].is_null())
        change["old_record"] = json::object();
    return change;
}

} // namespace

// ---- channel ----------------------------------------------------------------------------

RealtimeChannel::RealtimeChannel(RealtimeClient* client, QString name)
    : QObject(client)
    , m_client(client)
    , m_name(std::move(name))
{
    m_rejoinTimer.setSingleShot(true);
    connect(&m_rejoinTimer, &QTimer::timeout, this, [this] {
        if (m_state == State::Joining && m_client && m_client->isConnected())
            sendJoin();
    });
}

void RealtimeChannel::onPostgresChanges(RealtimeEvent event, const QString& schema, const QString& table,
                                        Callback callback)
{
    m_bindings.append(Binding{event, schema, table, std::move(callback)});
}

void RealtimeChannel::setState(State state)
{
    if (m_state == state)
        return;
    m_state = state;
    emit stateChanged();
}

json RealtimeChannel::joinPayload(const QString& accessToken) const
{
    json changes = json::array();
    for (const Binding& binding : m_bindings) {
        changes.push_back(json{{"event", eventName(binding.event)},
                               {"schema", binding.schema.toStdString()},
                               {"table", binding.table.toStdString()}});
    }
    json payload{{"config",
                  json{{"broadcast", json{{"ack", false}, {"self", false}}},
                       {"presence", json{{"key", ""}}},
                       {"postgres_changes", changes},
                       {"private", false}}}};
    if (!accessToken.isEmpty())
        payload["access_token"] = accessToken.toStdString();
    return payload;
}

void RealtimeChannel::sendJoin()
{
    if (!m_client)
        return;
    m_joinError.clear();
    m_joinRef = m_client->push(topic(), QStringLiteral("phx_join"), joinPayload(m_client->m_accessToken), QString());
}

QCoro::Task<QString> RealtimeChannel::subscribe(std::chrono::milliseconds timeout)
{
    QPointer<RealtimeChannel> self(this);
    if (!m_client)
        co_return QStringLiteral("The realtime connection is gone.");
    if (m_state == State::Joined)
        co_return QString();
    if (m_state != State::Joining) {
        setState(State::Joining);
        m_rejoinAttempts = 0;
        if (m_client->isConnected())
            sendJoin();
        else
            m_client->connectSocket();
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (self && m_state == State::Joining) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        co_await signalOrTimeout(this, &RealtimeChannel::stateChanged, left);
    }
    if (!self)
        co_return QStringLiteral("The channel was removed.");
    switch (m_state) {
    case State::Joined:
        co_return QString();
    case State::Joining:
        if (m_client && !m_client->isConnected() && !m_client->m_lastError.isEmpty())
            co_return QStringLiteral("Subscribing to the channel timed out: %1").arg(m_client->m_lastError);
        co_return QStringLiteral("Subscribing to the channel timed out.");
    case State::Errored:
        co_return m_joinError.isEmpty() ? QStringLiteral("The channel could not be joined.") : QString(m_joinError);
    default:
        co_return QStringLiteral("The channel was closed.");
    }
}

QCoro::Task<> RealtimeChannel::unsubscribe()
{
    QPointer<RealtimeChannel> self(this);
    m_rejoinTimer.stop();
    if (m_state == State::Closed)
        co_return;
    const bool wasJoined = m_state == State::Joined;
    setState(State::Leaving);
    if (wasJoined && m_client && m_client->isConnected())
        co_await m_client->pushAndWait(topic(), QStringLiteral("phx_leave"), json::object(), 5s, m_joinRef);
    if (self)
        setState(State::Closed);
}

void RealtimeChannel::handle(const QString& event, const json& payload, const QString& ref)
{
    if (event == QLatin1String("phx_reply")) {
        if (ref.isEmpty() || ref != m_joinRef || m_state != State::Joining)
            return;
        const QString status = toQString(payload.value("status", json()));
        const json response = payload.value("response", json::object());
        if (status == QLatin1String("ok")) {
            const json serverChanges = response.is_object() ? response.value("postgres_changes", json::array())
                                                            : json::array();
            for (qsizetype i = 0; i < m_bindings.size(); ++i) {
                Binding& binding = m_bindings[i];
                binding.serverId = -1;
                // The server answers the bindings in the order they were sent.
                if (serverChanges.is_array() && size_t(i) < serverChanges.size()) {
                    const json& item = serverChanges[size_t(i)];
                    if (item.is_object() && item.value("id", json()).is_number_integer())
                        binding.serverId = item["id"].get<qint64>();
                }
            }
            m_rejoinAttempts = 0;
            setState(State::Joined);
        } else {
            m_joinError = response.is_object() ? toQString(response.value("reason", json())) : QString();
            if (m_joinError.isEmpty())
                m_joinError = QStringLiteral("The channel could not be joined.");
            log().error(QStringLiteral("Joining %1 failed: %2").arg(topic(), m_joinError));
            setState(State::Errored);
        }
    } else if (event == QLatin1String("postgres_changes")) {
        if (m_state == State::Joined)
            deliver(payload);
    } else if (event == QLatin1String("phx_error") || event == QLatin1String("phx_close")) {
        if (m_state == State::Joined || m_state == State::Joining) {
            // The server dropped the channel: join again after a pause.
            setState(State::Joining);
            m_rejoinTimer.start(m_client ? m_client->backoff(m_rejoinAttempts++) : 1s);
        }
    }
}

void RealtimeChannel::deliver(const json& payload)
{
    const json change = normalizedChange(payload.value("data", json::object()));
    const QString type = toQString(change.value("type", json()));
    const QString schema = toQString(change.value("schema", json()));
    const QString table = toQString(change.value("table", json()));
    const json ids = payload.value("ids", json());
    // Copies: a callback may register or remove channels.
    const QList<Binding> bindings = m_bindings;
    QPointer<RealtimeChannel> self(this);
    for (const Binding& binding : bindings) {
        bool wanted = false;
        if (ids.is_array() && binding.serverId >= 0) {
            for (const auto& id : ids)
                wanted = wanted || (id.is_number_integer() && id.get<qint64>() == binding.serverId);
        } else {
            wanted = binding.schema == schema && binding.table == table;
        }
        if (wanted && matches(binding.event, type) && binding.callback) {
            binding.callback(change);
            if (!self || m_state != State::Joined)
                return;
        }
    }
}

// ---- connection -------------------------------------------------------------------------

RealtimeClient::RealtimeClient(QString backendURL, QString anonKey, QObject* parent)
    : QObject(parent)
    , m_backendURL(std::move(backendURL))
    , m_anonKey(std::move(anonKey))
{
    while (m_backendURL.endsWith(QLatin1Char('/')))
        m_backendURL.chop(1);
    m_heartbeatTimer.setSingleShot(false);
    m_reconnectTimer.setSingleShot(true);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &RealtimeClient::sendHeartbeat);
    connect(&m_reconnectTimer, &QTimer::timeout, this, [this] {
        if (!m_wanted)
            return;
        // A socket stuck half-open after a failed handshake is reset before trying again.
        if (m_socket.state() != QAbstractSocket::ConnectedState && m_socket.state() != QAbstractSocket::UnconnectedState) {
            m_resetting = true;
            m_socket.abort();
            m_resetting = false;
        }
        connectSocket();
    });
    connect(&m_socket, &QWebSocket::connected, this, [this] {
        log().info(QStringLiteral("Realtime connected"));
        m_lastError.clear();
        m_reconnectAttempts = 0;
        m_pendingHeartbeat.clear();
        m_heartbeatTimer.start(heartbeatInterval);
        for (RealtimeChannel* channel : std::as_const(m_channels)) {
            if (channel->state() == RealtimeChannel::State::Joining)
                channel->sendJoin();
        }
        emit connected();
    });
    connect(&m_socket, &QWebSocket::disconnected, this, &RealtimeClient::socketClosed);
    // A refused handshake reports an error and never "disconnected": retry from here too.
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this] {
        m_lastError = m_socket.errorString();
        log().notice(QStringLiteral("Realtime connection failed: %1").arg(m_lastError));
        if (m_wanted && m_socket.state() != QAbstractSocket::ConnectedState && !m_reconnectTimer.isActive())
            scheduleReconnect();
    });
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &RealtimeClient::received);
}

RealtimeClient::~RealtimeClient()
{
    m_wanted = false;
    m_socket.disconnect(this);
    m_socket.abort();
}

QUrl RealtimeClient::endpoint() const
{
    QString base = m_backendURL;
    if (base.startsWith(QLatin1String("https://")))
        base.replace(0, 5, QStringLiteral("wss"));
    else if (base.startsWith(QLatin1String("http://")))
        base.replace(0, 4, QStringLiteral("ws"));
    return QUrl::fromEncoded(base.toUtf8() + "/realtime/v1/websocket?apikey=" + QUrl::toPercentEncoding(m_anonKey)
                             + "&vsn=1.0.0");
}

bool RealtimeClient::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

RealtimeChannel* RealtimeClient::channel(const QString& name)
{
    if (RealtimeChannel* existing = m_channels.value(name))
        return existing;
    auto* created = new RealtimeChannel(this, name);
    m_channels.insert(name, created);
    return created;
}

QList<RealtimeChannel*> RealtimeClient::channels() const
{
    return m_channels.values();
}

QCoro::Task<> RealtimeClient::removeChannel(RealtimeChannel* channel)
{
    QPointer<RealtimeClient> self(this);
    QPointer<RealtimeChannel> target(channel);
    if (!target)
        co_return;
    co_await target->unsubscribe();
    if (!self)
        co_return;
    if (target && m_channels.value(target->name()) == target) {
        m_channels.remove(target->name());
        target->deleteLater();
    }
    if (m_channels.isEmpty())
        disconnectSocket();
}

QCoro::Task<> RealtimeClient::removeAllChannels()
{
    QPointer<RealtimeClient> self(this);
    const auto all = m_channels.values();
    for (RealtimeChannel* channel : all) {
        co_await removeChannel(channel);
        if (!self)
            co_return;
    }
}

void RealtimeClient::setAccessToken(const QString& token)
{
    if (token == m_accessToken)
        return;
    m_accessToken = token;
    // Signed out: joined channels keep the last token until they are removed.
    if (!isConnected() || token.isEmpty())
        return;
    for (RealtimeChannel* channel : std::as_const(m_channels)) {
        if (channel->state() == RealtimeChannel::State::Joined)
            push(channel->topic(), QStringLiteral("access_token"), json{{"access_token", token.toStdString()}},
                 channel->m_joinRef);
    }
}

void RealtimeClient::connectSocket()
{
    m_wanted = true;
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        return;
    m_reconnectTimer.stop();
    // The extra CAs beside the system's roots, as every HTTP request of ours trusts them.
    m_socket.setSslConfiguration(HttpSession::tlsConfiguration());
    m_socket.open(endpoint());
}

void RealtimeClient::disconnectSocket()
{
    m_wanted = false;
    m_reconnectTimer.stop();
    m_heartbeatTimer.stop();
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.close();
}

std::chrono::milliseconds RealtimeClient::backoff(int attempt) const
{
    if (reconnectDelays.isEmpty())
        return 1s;
    return reconnectDelays.at(std::clamp<qsizetype>(attempt, 0, reconnectDelays.size() - 1));
}

void RealtimeClient::socketClosed()
{
    m_heartbeatTimer.stop();
    m_pendingHeartbeat.clear();
    // Waiters on replies learn now, not at their time-out.
    const auto waiting = m_replies.keys();
    for (const QString& ref : waiting) {
        if (m_replies.value(ref).is_null()) {
            m_replies[ref] = json{{"status", "error"}, {"response", json{{"reason", "disconnected"}}}};
            emit replied(ref);
        }
    }
    for (RealtimeChannel* channel : std::as_const(m_channels)) {
        if (channel->state() == RealtimeChannel::State::Joined)
            channel->setState(RealtimeChannel::State::Joining);
    }
    emit disconnected();
    if (m_wanted && !m_reconnectTimer.isActive() && !m_resetting) {
        log().notice(QStringLiteral("Realtime disconnected"));
        scheduleReconnect();
    }
}

void RealtimeClient::scheduleReconnect()
{
    m_reconnectTimer.start(backoff(m_reconnectAttempts++));
}

void RealtimeClient::sendHeartbeat()
{
    if (!m_pendingHeartbeat.isEmpty()) {
        // No answer to the last one: the connection is dead even if the socket says otherwise.
        log().notice(QStringLiteral("Realtime heartbeat unanswered, reconnecting"));
        m_socket.abort();
        return;
    }
    m_pendingHeartbeat = push(QStringLiteral("phoenix"), QStringLiteral("heartbeat"), json::object());
}

QString RealtimeClient::push(const QString& topic, const QString& event, const json& payload, const QString& joinRef)
{
    if (!isConnected())
        return {};
    const QString ref = QString::number(++m_ref);
    json message{{"topic", topic.toStdString()},
                 {"event", event.toStdString()},
                 {"payload", payload},
                 {"ref", ref.toStdString()}};
    const QString effectiveJoinRef = event == QLatin1String("phx_join") ? ref : joinRef;
    if (!effectiveJoinRef.isEmpty())
        message["join_ref"] = effectiveJoinRef.toStdString();
    m_socket.sendTextMessage(QString::fromStdString(message.dump()));
    return ref;
}

QCoro::Task<std::optional<json>> RealtimeClient::pushAndWait(const QString& topic, const QString& event,
                                                             const json& payload, std::chrono::milliseconds timeout,
                                                             QString joinRef)
{
    QPointer<RealtimeClient> self(this);
    const QString ref = push(topic, event, payload, joinRef);
    if (ref.isEmpty())
        co_return std::nullopt;
    m_replies.insert(ref, json());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (self && m_replies.value(ref).is_null()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            break;
        co_await signalOrTimeout(this, &RealtimeClient::replied, left);
    }
    if (!self)
        co_return std::nullopt;
    const json reply = m_replies.take(ref);
    if (reply.is_null())
        co_return std::nullopt;
    co_return reply;
}

void RealtimeClient::received(const QString& text)
{
    const auto message = parseJson(text.toUtf8());
    if (!message || !message->is_object())
        return;
    const QString topic = toQString(message->value("topic", json()));
    const QString event = toQString(message->value("event", json()));
    const json payload = message->value("payload", json::object());
    const json refValue = message->value("ref", json());
    const QString ref = refValue.is_string() ? toQString(refValue)
                                             : (refValue.is_number() ? QString::fromStdString(refValue.dump()) : QString());

    if (event == QLatin1String("phx_reply")) {
        if (!ref.isEmpty() && ref == m_pendingHeartbeat)
            m_pendingHeartbeat.clear();
        if (m_replies.contains(ref)) {
            m_replies[ref] = payload;
            emit replied(ref);
        }
    }
    if (topic.startsWith(QLatin1String("realtime:"))) {
        if (RealtimeChannel* channel = m_channels.value(topic.mid(9)))
            channel->handle(event, payload, ref);
    }
}

} // namespace quelmo
