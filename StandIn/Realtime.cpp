#include "Realtime.h"

#include <QTimer>
#include <QUrlQuery>

namespace quelmo::standin {

namespace {

Json replyPayload(const char* status, const Json& response)
{
    Json payload = Json::object();
    payload["status"] = status;
    payload["response"] = response;
    return payload;
}

Json reason(const QString& text)
{
    Json r = Json::object();
    r["reason"] = sstr(text);
    return r;
}

QString upper(const Json& v) { return v.is_string() ? qstr(v.get<std::string>()).toUpper() : QString(); }
QString plain(const Json& v) { return v.is_string() ? qstr(v.get<std::string>()) : QString(); }

} // namespace

Realtime::Realtime(Database& db, Auth& auth, QObject* parent)
    : QObject(parent)
    , m_db(db)
    , m_auth(auth)
{
    connect(&m_db, &Database::changed, this, &Realtime::onChange);
}

Realtime::~Realtime()
{
    for (auto& c : m_connections) {
        if (c->socket)
            c->socket->disconnect(this);
    }
}

void Realtime::accept(std::unique_ptr<QWebSocket> owned)
{
    QWebSocket* socket = owned.release();
    socket->setParent(this);
    const QUrl url = socket->requestUrl();
    const QUrlQuery query(url);
    const QByteArray key = query.queryItemValue(QStringLiteral("apikey"), QUrl::FullyDecoded).toUtf8();
    if (url.path() != path || key != m_auth.anonKey()) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("invalid path or API key"));
        socket->deleteLater();
        return;
    }
    auto connection = std::make_unique<Connection>();
    connection->socket = socket;
    Connection* raw = connection.get();
    m_connections.push_back(std::move(connection));
    connect(socket, &QWebSocket::textMessageReceived, this, [this, raw](const QString& text) { onMessage(raw, text); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { remove(socket); });

    auto* idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(m_idleTimeout);
    connect(idle, &QTimer::timeout, socket, &QWebSocket::abort);
    auto heard = [idle] { idle->start(); };
    connect(socket, &QWebSocket::textMessageReceived, idle, heard);
    connect(socket, &QWebSocket::binaryMessageReceived, idle, heard);
    connect(socket, &QWebSocket::pong, idle, heard);
    idle->start();
}

void Realtime::remove(QWebSocket* socket)
{
    std::erase_if(m_connections, [socket](const auto& c) { return c->socket == socket || !c->socket; });
    socket->deleteLater();
}

int Realtime::dropAll()
{
    const int count = connectionCount();
    QList<QWebSocket*> sockets;
    for (auto& c : m_connections) {
        if (c->socket)
            sockets << c->socket;
    }
    for (QWebSocket* s : sockets)
        s->abort();
    return count;
}

void Realtime::send(Connection* connection, const QString& topic, const QString& event, const Json& payload,
                    const Json& ref, const Json& joinRef)
{
    QWebSocket* socket = connection->socket;
    if (!socket || connection->closing)
        return;
    if (socket->bytesToWrite() > maxUnsentBytes) {
        // Closed from the event loop: a close now would remove this connection while its
        // message or the list of connections is still being walked.
        connection->closing = true;
        QMetaObject::invokeMethod(socket, &QWebSocket::abort, Qt::QueuedConnection);
        return;
    }
    Json message = Json::object();
    message["topic"] = sstr(topic);
    message["event"] = sstr(event);
    message["payload"] = payload;
    message["ref"] = ref;
    if (!joinRef.is_null())
        message["join_ref"] = joinRef;
    socket->sendTextMessage(QString::fromUtf8(dumpJson(message)));
}

void Realtime::onMessage(Connection* connection, const QString& text)
{
    const auto message = parseJson(text.toUtf8());
    if (!message || !message->is_object())
        return;
    const QString topic = plain(message->value("topic", Json(nullptr)));
    const QString event = plain(message->value("event", Json(nullptr)));
    const Json ref = message->value("ref", Json(nullptr));
    const Json payload = message->value("payload", Json::object());

    if (topic == QLatin1String("phoenix") && event == QLatin1String("heartbeat")) {
        send(connection, topic, QStringLiteral("phx_reply"), replyPayload("ok", Json::object()), ref);
        return;
    }
    if (event == QLatin1String("phx_join")) {
        join(connection, *message);
        return;
    }
    auto channel = std::find_if(connection->channels.begin(), connection->channels.end(),
                                [&](const Channel& c) { return c.topic == topic; });
    if (event == QLatin1String("access_token")) {
        const QByteArray token = payload.is_object() ? QByteArray::fromStdString(payload.value("access_token", std::string()))
                                                     : QByteArray();
        QString why;
        const auto caller = m_auth.callerFor(token, &why);
        if (channel == connection->channels.end())
            return;
        if (!caller) {
            Json p = Json::object();
            p["message"] = sstr(QStringLiteral("Invalid token: ") + why);
            p["status"] = "error";
            p["extension"] = "system";
            p["channel"] = sstr(topic.mid(QStringLiteral("realtime:").size()));
            send(connection, topic, QStringLiteral("system"), p, nullptr);
            return;
        }
        channel->caller = *caller;
        return;
    }
    if (event == QLatin1String("phx_leave")) {
        if (channel != connection->channels.end()) {
            const Json joinRef = channel->joinRef;
            connection->channels.erase(channel);
            send(connection, topic, QStringLiteral("phx_reply"), replyPayload("ok", Json::object()), ref, joinRef);
            send(connection, topic, QStringLiteral("phx_close"), Json::object(), joinRef, joinRef);
        } else {
            send(connection, topic, QStringLiteral("phx_reply"), replyPayload("ok", Json::object()), ref);
        }
        return;
    }
    // Broadcast and presence are not served; acknowledge so clients do not wait.
    if (!ref.is_null())
        send(connection, topic, QStringLiteral("phx_reply"), replyPayload("ok", Json::object()), ref);
}

void Realtime::join(Connection* connection, const Json& message)
{
    const QString topic = plain(message.value("topic", Json(nullptr)));
    const Json ref = message.value("ref", Json(nullptr));
    const Json joinRef = message.value("join_ref", ref);
    const Json payload = message.value("payload", Json::object());
    const Json config = payload.is_object() ? payload.value("config", Json::object()) : Json::object();

    if (!topic.startsWith(QLatin1String("realtime:"))) {
        send(connection, topic, QStringLiteral("phx_reply"), replyPayload("error", reason(QStringLiteral("unmatched topic"))),
             ref, joinRef);
        return;
    }
    QString why;
    const QByteArray token = payload.is_object() ? QByteArray::fromStdString(payload.value("access_token", std::string()))
                                                 : QByteArray();
    const auto caller = m_auth.callerFor(token, &why);
    if (!caller) {
        send(connection, topic, QStringLiteral("phx_reply"), replyPayload("error", reason(QStringLiteral("Invalid JWT: ") + why)),
             ref, joinRef);
        return;
    }

    Channel channel{topic, joinRef, *caller, {}};
    Json replies = Json::array();
    const Json changes = config.is_object() ? config.value("postgres_changes", Json::array()) : Json::array();
    for (const Json& item : changes.is_array() ? changes : Json::array()) {
        if (!item.is_object())
            continue;
        Binding b;
        b.id = m_nextBindingId++;
        b.event = upper(item.value("event", Json("*")));
        b.schema = plain(item.value("schema", Json("public")));
        b.table = plain(item.value("table", Json(nullptr)));
        const QString filter = plain(item.value("filter", Json(nullptr)));
        const bool knownEvent = QStringList{QStringLiteral("INSERT"), QStringLiteral("UPDATE"), QStringLiteral("DELETE"),
                                            QStringLiteral("*")}.contains(b.event);
        const bool knownTable = b.table.isEmpty() || b.table == QLatin1String("*") || findTable(b.table);
        if (!knownEvent || b.schema != QLatin1String("public") || !knownTable) {
            send(connection, topic, QStringLiteral("phx_reply"),
                 replyPayload("error", reason(QStringLiteral("Unable to subscribe to changes with given parameters"))), ref,
                 joinRef);
            return;
        }
        if (!filter.isEmpty()) {
            // "column=eq.value", the one filter form served
            const qsizetype eq = filter.indexOf(QStringLiteral("=eq."));
            if (eq <= 0) {
                send(connection, topic, QStringLiteral("phx_reply"),
                     replyPayload("error", reason(QStringLiteral("Unsupported filter: ") + filter)), ref, joinRef);
                return;
            }
            b.filterColumn = filter.left(eq);
            b.filterValue = filter.mid(eq + 4);
        }
        b.reply = item;
        b.reply["id"] = b.id;
        channel.bindings.append(b);
        replies.push_back(b.reply);
    }
    connection->channels.removeIf([&](const Channel& c) { return c.topic == topic; });
    connection->channels.append(channel);

    Json response = Json::object();
    response["postgres_changes"] = replies;
    send(connection, topic, QStringLiteral("phx_reply"), replyPayload("ok", response), ref, joinRef);
    if (!channel.bindings.isEmpty()) {
        Json system = Json::object();
        system["channel"] = sstr(topic.mid(QStringLiteral("realtime:").size()));
        system["extension"] = "postgres_changes";
        system["message"] = "Subscribed to PostgreSQL";
        system["status"] = "ok";
        send(connection, topic, QStringLiteral("system"), system, nullptr, joinRef);
    }
}

namespace {

// The change with its rows as `access` reads them (another person's users row as its profile).
Json dataAsSeen(Json data, const Change& change, Access& access, const Table& table)
{
    for (const auto& [key, value] : {std::pair{"record", &change.record}, std::pair{"old_record", &change.oldRecord}}) {
        if (value->is_null())
            continue;
        const Json seen = access.readable(table, *value).value_or(Json::object());
        data[key] = seen;
        data[std::string(key) == "record" ? "new" : "old"] = seen;
    }
    return data;
}

} // namespace

void Realtime::onChange(const Change& change)
{
    const Table* table = findTable(change.table);
    if (!table || m_connections.empty())
        return;
    const Json& row = change.type == QLatin1String("DELETE") ? change.oldRecord : change.record;

    Json columns = Json::array();
    for (const Column& c : table->columns) {
        Json col = Json::object();
        col["name"] = sstr(c.name);
        col["type"] = sstr(c.typeName());
        columns.push_back(col);
    }
    Json data = Json::object();
    data["schema"] = "public";
    data["table"] = sstr(change.table);
    data["commit_timestamp"] = sstr(change.commitTimestamp);
    data["type"] = sstr(change.type);
    data["eventType"] = sstr(change.type);
    data["columns"] = columns;
    data["errors"] = nullptr;
    if (!change.record.is_null())
        data["record"] = change.record;
    if (!change.oldRecord.is_null())
        data["old_record"] = change.oldRecord;
    data["new"] = change.record.is_null() ? Json::object() : change.record;
    data["old"] = change.oldRecord.is_null() ? Json::object() : change.oldRecord;

    for (auto& connection : m_connections) {
        for (const Channel& channel : connection->channels) {
            Access access(m_db, channel.caller);
            std::optional<Json> seen;
            Json ids = Json::array();
            for (const Binding& b : channel.bindings) {
                const bool eventMatches = b.event == QLatin1String("*") || b.event == change.type;
                const bool tableMatches = b.table.isEmpty() || b.table == QLatin1String("*") || b.table == change.table;
                if (!eventMatches || !tableMatches)
                    continue;
                if (!seen) {
                    seen = access.readable(*table, row);
                    if (!seen)
                        break;
                }
                // Filters see what the caller may read: another person's private columns match nothing.
                bool filterMatches = true;
                if (!b.filterColumn.isEmpty()) {
                    const Json v = seen->value(sstr(b.filterColumn), Json(nullptr));
                    const QString value = v.is_string() ? qstr(v.get<std::string>()) : qstr(v.dump());
                    filterMatches = value.compare(b.filterValue, Qt::CaseInsensitive) == 0;
                }
                if (filterMatches)
                    ids.push_back(b.id);
            }
            if (ids.empty())
                continue;
            Json payload = Json::object();
            payload["ids"] = ids;
            payload["data"] = *seen == row ? data : dataAsSeen(data, change, access, *table);
            send(connection.get(), channel.topic, QStringLiteral("postgres_changes"), payload, nullptr);
        }
    }
}

} // namespace quelmo::standin
