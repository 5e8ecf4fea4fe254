#include "Http2Client.h"

#include "TlsStream.h"
#include "WriteBatch.h"

#include <QTimer>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

const QString timedOut = QStringLiteral("The request timed out.");
const QString timedOutWaiting = QStringLiteral("The request timed out waiting for data.");
const QString connectionLost = QStringLiteral("The network connection was lost.");
const QString connectionStalled = QStringLiteral("The network connection stalled.");
// Requests of one write batch that leave in one write; the rest follow in further writes.
constexpr int requestsPerWrite = 16;

nghttp2_nv header(const QByteArray& name, const QByteArray& value)
{
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.constData())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.constData())), size_t(name.size()), size_t(value.size()),
            NGHTTP2_NV_FLAG_NONE};
}

} // namespace

struct Http2Client::Exchange {
    Request request;
    HttpResponse response;
    Connection* connection = nullptr;
    int32_t streamId = 0;      // 0 until submitted
    qsizetype bodySent = 0;
    Clock::time_point started;
    Clock::time_point idleDeadline;
    Clock::time_point totalDeadline;
    bool replyStarted = false; // the server sent headers or data for it
    bool notSent = false;      // its HEADERS never left (GOAWAY, connection gone)
    bool tooLarge = false;
    bool retried = false;
    bool finished = false;
    bool notOffered = false;
    bool abandoned = false;    // given up (timed out) while its stream still runs
    std::coroutine_handle<> waiter;

    Clock::time_point deadline() const { return std::min(idleDeadline, totalDeadline); }
    void fail(const QString& error)
    {
        response = HttpResponse{.errorString = error};
    }
};

bool Http2Client::Pending::await_ready() const noexcept
{
    return m_exchange->finished;
}

void Http2Client::Pending::await_suspend(std::coroutine_handle<> waiter) noexcept
{
    m_exchange->waiter = waiter;
}

Http2Client::Result Http2Client::Pending::await_resume()
{
    return Result{std::move(m_exchange->response), m_exchange->notOffered};
}

// One TLS connection and its HTTP/2 session. Deleted only from the event loop: its handlers
// may resume requests whose code closes connections.
class Http2Client::Connection : public QObject {
public:
    Connection(Http2Client& client, QString key, const Request& first);
    ~Connection() override;

    // Only the current connection to a server is asked; past its bound requests are refused.
    bool takesNewStreams() const { return int(m_exchanges.size()) < maxRequestsPerConnection; }
    bool isEstablished() const { return m_state == State::Open || m_state == State::Draining; }
    bool sourceStillRouted() const { return m_stream.sourceStillRouted(); }
    const QString& key() const { return m_key; }
    void add(const std::shared_ptr<Exchange>& exchange);
    // Ends the connection; its requests are sent again once where that is safe (`retry`), else fail.
    void close(const QString& error, bool retry = true);

private:
    enum class State { Connecting, Open, Draining, Closed };

    void onEncrypted();
    void onReadyRead();
    void onTimer();
    void submit(const std::shared_ptr<Exchange>& exchange);
    void flush();
    void flushSoon();
    void armTimer(Clock::time_point deadline);
    // Sent, watched for a stall, and nothing at all came from the server since.
    bool unanswered(const Exchange& exchange) const;
    // When `exchange` next asks whether the connection stalled; max when it need not.
    Clock::time_point stallCheck(const Exchange& exchange, Clock::time_point now) const;
    bool stalled(Clock::time_point now) const;
    std::shared_ptr<Exchange> take(Exchange* exchange);
    void finish(Exchange* exchange);
    void retryOrFail(Exchange* exchange, const QString& error);
    void closeIfIdle();

    static nghttp2_session_callbacks* callbacks();
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* self);
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* self);
    static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t errorCode, void* self);
    static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* self);
    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*);
    Exchange* exchangeOf(int32_t stream) const
    {
        auto* exchange = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(m_session, stream));
        return exchange && !exchange->abandoned ? exchange : nullptr;
    }

    Http2Client& m_client;
    const QString m_key;
    TlsStream m_stream;
    QByteArray m_out; // what the session has to send, gathered for one write
    nghttp2_session* m_session = nullptr;
    State m_state = State::Connecting;
    std::vector<std::shared_ptr<Exchange>> m_exchanges; // running here, submitted or waiting to be
    // Given up while the session may still read their bodies: kept until their streams close.
    std::vector<std::shared_ptr<Exchange>> m_abandoned;
    bool m_receiving = false; // inside the session's input handling, where it must not send
    bool m_flushDeferred = false; // a flush waits for the write batch open now
    int m_unflushed = 0;          // requests submitted since the last flush
    QTimer m_timer;
    Clock::time_point m_timerDeadline = Clock::time_point::max();
    Clock::time_point m_lastReceived;
};

nghttp2_session_callbacks* Http2Client::Connection::callbacks()
{
    static nghttp2_session_callbacks* made = [] {
        nghttp2_session_callbacks* c = nullptr;
        nghttp2_session_callbacks_new(&c);
        nghttp2_session_callbacks_set_on_header_callback(c, &Connection::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(c, &Connection::onFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, &Connection::onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(c, &Connection::onStreamClose);
        nghttp2_session_callbacks_set_on_frame_not_send_callback(c, &Connection::onFrameNotSent);
        return c;
    }();
    return made;
}

Http2Client::Connection::Connection(Http2Client& client, QString key, const Request& first)
    : m_client(client)
    , m_key(std::move(key))
{
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { onTimer(); });
    m_stream.onEncrypted = [this] { onEncrypted(); };
    m_stream.onReadyRead = [this] { onReadyRead(); };
    m_stream.onFailed = [this](const QString& error) {
        close(error);
        m_client.resumeCompleted();
    };
    // Straight to the server, never through a proxy.
    m_stream.connectToHost(first.address, first.port, first.peerName, {QByteArrayLiteral("h2"), QByteArrayLiteral("http/1.1")});
}

Http2Client::Connection::~Connection()
{
    m_stream.abort();
    m_client.forget(this);
    if (m_session)
        nghttp2_session_del(m_session);
}

void Http2Client::Connection::add(const std::shared_ptr<Exchange>& exchange)
{
    exchange->connection = this;
    m_exchanges.push_back(exchange);
    armTimer(exchange->deadline());
    if (m_state == State::Open) {
        submit(exchange);
        // A few at a time: the server starts on the first ones while the next are read.
        if (++m_unflushed >= requestsPerWrite)
            flush();
        else
            flushSoon();
    }
}

void Http2Client::Connection::onEncrypted()
{
    if (m_state != State::Connecting)
        return;
    if (m_stream.negotiatedProtocol() != "h2") {
        // Nothing was sent: the requests go back for HTTP/1.1, and so will later ones.
        m_client.markHttp1(m_key);
        m_state = State::Closed;
        for (const auto& exchange : std::exchange(m_exchanges, {})) {
            exchange->connection = nullptr;
            exchange->notOffered = true;
            m_client.complete(exchange);
        }
        m_stream.abort();
        m_client.retire(this);
        deleteLater();
        m_client.resumeCompleted();
        return;
    }

    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    // Bounds on what the server can make this side queue.
    nghttp2_option_set_max_outbound_ack(options, 100);
    nghttp2_option_set_max_settings(options, 32);
    nghttp2_option_set_max_send_header_block_length(options, 16384);
    nghttp2_session_client_new2(&m_session, callbacks(), this, options);
    nghttp2_option_del(options);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, 16384},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(maxResponseBytes)},
    };
    nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    m_state = State::Open;
    m_lastReceived = Clock::now();
    for (const auto& exchange : std::vector(m_exchanges))
        submit(exchange);
    flush();
    m_client.resumeCompleted();
}

void Http2Client::Connection::submit(const std::shared_ptr<Exchange>& exchange)
{
    const Request& r = exchange->request;
    const QByteArray scheme = QByteArrayLiteral("https");
    const QByteArray length = QByteArray::number(r.body.size());
    QByteArray authority = r.authority;
    if (authority.isEmpty())
        authority = (r.address.contains(u':') ? '[' + r.address.toLatin1() + ']' : r.address.toLatin1()) + ':' + QByteArray::number(r.port);
    std::vector<nghttp2_nv> headers;
    headers.reserve(r.headers.size() + 5);
    headers.push_back(header(QByteArrayLiteral(":method"), r.method));
    headers.push_back(header(QByteArrayLiteral(":scheme"), scheme));
    headers.push_back(header(QByteArrayLiteral(":authority"), authority));
    headers.push_back(header(QByteArrayLiteral(":path"), r.path));
    const bool hasBody = !r.body.isEmpty() || r.method == "POST" || r.method == "PUT";
    if (hasBody)
        headers.push_back(header(QByteArrayLiteral("content-length"), length));
    for (const auto& [name, value] : r.headers)
        headers.push_back(header(name, value));

    nghttp2_data_provider body{};
    body.source.ptr = exchange.get();
    body.read_callback = &Connection::readBody;
    exchange->started = Clock::now();
    const int32_t stream = nghttp2_submit_request(m_session, nullptr, headers.data(), headers.size(), hasBody ? &body : nullptr,
                                                  exchange.get());
    if (stream < 0) {
        const auto taken = take(exchange.get());
        taken->fail(QStringLiteral("The request could not be sent: %1").arg(QString::fromLatin1(nghttp2_strerror(stream))));
        m_client.complete(taken);
        return;
    }
    exchange->streamId = stream;
    if (exchange->request.stallTimeout > 0ms)
        armTimer(exchange->started + exchange->request.stallTimeout);
}

ssize_t Http2Client::Connection::readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                                          nghttp2_data_source* source, void*)
{
    auto* exchange = static_cast<Exchange*>(source->ptr);
    const QByteArray& body = exchange->request.body;
    const size_t n = std::min<size_t>(length, size_t(body.size() - exchange->bodySent));
    std::memcpy(buffer, body.constData() + exchange->bodySent, n);
    exchange->bodySent += qsizetype(n);
    if (exchange->bodySent == body.size())
        *flags |= NGHTTP2_DATA_FLAG_EOF;
    return ssize_t(n);
}

void Http2Client::Connection::flush()
{
    if (!m_session || m_state == State::Closed || m_receiving)
        return;
    m_unflushed = 0;
    const uint8_t* data = nullptr;
    ssize_t n = 0;
    // Every frame ready now in one TLS record and one write.
    while ((n = nghttp2_session_mem_send(m_session, &data)) > 0)
        m_out.append(reinterpret_cast<const char*>(data), n);
    if (n < 0) {
        close(QStringLiteral("HTTP/2 error: %1").arg(QString::fromLatin1(nghttp2_strerror(int(n)))));
        return;
    }
    if (!m_out.isEmpty()) {
        const bool sent = m_stream.write(m_out);
        m_out.resize(0); // keeps its room for the next
        if (!sent) {
            close(m_stream.errorString());
            return;
        }
    }
    if (!nghttp2_session_want_read(m_session) && !nghttp2_session_want_write(m_session))
        close(connectionLost);
    else
        closeIfIdle();
}

void Http2Client::Connection::flushSoon()
{
    if (!WriteBatch::isOpen()) {
        flush();
        return;
    }
    if (std::exchange(m_flushDeferred, true))
        return;
    WriteBatch::defer(this, [this] {
        m_flushDeferred = false;
        flush();
        m_client.resumeCompleted();
    });
}

void Http2Client::Connection::onReadyRead()
{
    // The requests that the replies read here set off (and whatever else their readers write)
    // leave together after them.
    WriteBatch batch;
    char buffer[16384];
    qint64 n = 0;
    while ((n = m_stream.read(buffer, sizeof buffer)) > 0) {
        if (!m_session || m_state == State::Closed)
            continue;
        m_lastReceived = Clock::now();
        m_receiving = true;
        const ssize_t used = nghttp2_session_mem_recv(m_session, reinterpret_cast<const uint8_t*>(buffer), size_t(n));
        m_receiving = false;
        if (used < 0) {
            close(QStringLiteral("HTTP/2 error: %1").arg(QString::fromLatin1(nghttp2_strerror(int(used)))));
            m_client.resumeCompleted();
            return;
        }
    }
    if (n < 0) {
        // The server closed the connection, or it broke.
        close(connectionLost);
        m_client.resumeCompleted();
        return;
    }
    flush();
    m_client.resumeCompleted();
}

int Http2Client::Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                                      const uint8_t* value, size_t valueLength, uint8_t, void* self)
{
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    auto* connection = static_cast<Connection*>(self);
    Exchange* exchange = connection->exchangeOf(frame->hd.stream_id);
    if (!exchange)
        return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
    const QByteArray text(reinterpret_cast<const char*>(value), qsizetype(valueLength));
    if (key == ":status")
        exchange->response.status = text.toInt(); // a later final status replaces an interim one
    else if (exchange->response.headers.size() < maxHeaders)
        exchange->response.headers.append({QByteArray(key.data(), qsizetype(key.size())), text});
    return 0;
}

int Http2Client::Connection::onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self)
{
    auto* connection = static_cast<Connection*>(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
        // No new streams here; streams past its last id come back refused and are sent again.
        if (connection->m_state == State::Open)
            connection->m_state = State::Draining;
        connection->m_client.retire(connection);
        return 0;
    }
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
        if (Exchange* exchange = connection->exchangeOf(frame->hd.stream_id)) {
            exchange->replyStarted = true;
            exchange->idleDeadline = Clock::now() + exchange->request.idleTimeout;
        }
    }
    return 0;
}

int Http2Client::Connection::onData(nghttp2_session* session, uint8_t, int32_t stream, const uint8_t* data, size_t length,
                                    void* self)
{
    auto* connection = static_cast<Connection*>(self);
    Exchange* exchange = connection->exchangeOf(stream);
    if (!exchange || exchange->tooLarge)
        return 0;
    if (exchange->response.body.size() + qsizetype(length) > maxResponseBytes) {
        exchange->tooLarge = true;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
        return 0;
    }
    exchange->response.body.append(reinterpret_cast<const char*>(data), qsizetype(length));
    return 0;
}

int Http2Client::Connection::onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* self)
{
    if (frame->hd.type == NGHTTP2_HEADERS) {
        if (Exchange* exchange = static_cast<Connection*>(self)->exchangeOf(frame->hd.stream_id))
            exchange->notSent = true;
    }
    return 0;
}

int Http2Client::Connection::onStreamClose(nghttp2_session* session, int32_t stream, uint32_t errorCode, void* self)
{
    auto* connection = static_cast<Connection*>(self);
    auto* attached = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(session, stream));
    if (!attached)
        return 0;
    nghttp2_session_set_stream_user_data(session, stream, nullptr);
    if (attached->abandoned) {
        std::erase_if(connection->m_abandoned, [attached](const auto& e) { return e.get() == attached; });
        return 0;
    }
    Exchange* exchange = attached;
    if (errorCode == NGHTTP2_NO_ERROR && exchange->response.status != 0 && !exchange->tooLarge) {
        connection->finish(exchange);
    } else if (exchange->tooLarge) {
        auto taken = connection->take(exchange);
        taken->fail(QStringLiteral("The reply was too large."));
        connection->m_client.complete(taken);
    } else if (errorCode == NGHTTP2_REFUSED_STREAM || exchange->notSent) {
        connection->retryOrFail(exchange, connectionLost);
    } else {
        auto taken = connection->take(exchange);
        taken->fail(QStringLiteral("The server reset the request (HTTP/2 error %1).").arg(errorCode));
        connection->m_client.complete(taken);
    }
    return 0;
}

std::shared_ptr<Http2Client::Exchange> Http2Client::Connection::take(Exchange* exchange)
{
    const auto at = std::find_if(m_exchanges.begin(), m_exchanges.end(), [exchange](const auto& e) { return e.get() == exchange; });
    if (at == m_exchanges.end())
        return nullptr;
    std::shared_ptr<Exchange> taken = std::move(*at);
    *at = std::move(m_exchanges.back());
    m_exchanges.pop_back();
    taken->connection = nullptr;
    return taken;
}

void Http2Client::Connection::finish(Exchange* exchange)
{
    if (auto taken = take(exchange))
        m_client.complete(taken);
}

void Http2Client::Connection::retryOrFail(Exchange* exchange, const QString& error)
{
    auto taken = take(exchange);
    if (!taken)
        return;
    // Once: a server that refuses again (or keeps dropping connections) is failing.
    if (!taken->retried && !taken->replyStarted) {
        taken->retried = true;
        taken->streamId = 0;
        taken->bodySent = 0;
        taken->notSent = false;
        taken->response = {};
        m_client.dispatch(taken);
        return;
    }
    taken->fail(error);
    m_client.complete(taken);
}

void Http2Client::Connection::close(const QString& error, bool retry)
{
    if (m_state == State::Closed)
        return;
    const bool wasOpen = m_state != State::Connecting;
    m_state = State::Closed;
    m_timer.stop();
    m_stream.abort();
    m_client.retire(this);
    // A request of an established connection that got nothing back may never have reached the
    // server: it gets one more go. A connection that never opened fails its requests.
    for (const auto& exchange : std::vector(m_exchanges)) {
        if (m_session && exchange->streamId > 0)
            nghttp2_session_set_stream_user_data(m_session, exchange->streamId, nullptr);
        if (wasOpen && retry) {
            retryOrFail(exchange.get(), error);
        } else if (auto taken = take(exchange.get())) {
            taken->fail(error);
            m_client.complete(taken);
        }
    }
    deleteLater();
}

void Http2Client::Connection::closeIfIdle()
{
    if (m_state == State::Draining && m_exchanges.empty())
        close(connectionLost);
}

void Http2Client::Connection::armTimer(Clock::time_point deadline)
{
    if (m_timer.isActive() && deadline >= m_timerDeadline)
        return;
    m_timerDeadline = deadline;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    m_timer.start(std::max(wait, 0ms));
}

bool Http2Client::Connection::unanswered(const Exchange& exchange) const
{
    return exchange.request.stallTimeout > 0ms && exchange.streamId > 0 && !exchange.replyStarted && m_lastReceived < exchange.started;
}

Http2Client::Clock::time_point Http2Client::Connection::stallCheck(const Exchange& exchange, Clock::time_point now) const
{
    if (!unanswered(exchange))
        return Clock::time_point::max();
    // Past its first check it is asked again a stall later: the server may stop acknowledging.
    const Clock::time_point first = exchange.started + exchange.request.stallTimeout;
    return first > now ? first : now + exchange.request.stallTimeout;
}

bool Http2Client::Connection::stalled(Clock::time_point now) const
{
    if (m_state != State::Open)
        return false;
    const bool due = std::any_of(m_exchanges.cbegin(), m_exchanges.cend(), [this, now](const auto& exchange) {
        return unanswered(*exchange) && exchange->started + exchange->request.stallTimeout <= now;
    });
    return due && m_stream.hasUnacknowledgedData();
}

void Http2Client::Connection::onTimer()
{
    const Clock::time_point now = Clock::now();
    if (stalled(now)) {
        // Its requests that got nothing back go to a new connection now, not at their time-outs.
        close(connectionStalled);
        m_client.resumeCompleted();
        return;
    }
    Clock::time_point next = Clock::time_point::max();
    bool silentConnection = false;
    for (const auto& exchange : std::vector(m_exchanges)) {
        if (exchange->deadline() > now) {
            next = std::min({next, exchange->deadline(), stallCheck(*exchange, now)});
            continue;
        }
        // Nothing at all came from the server since this request went: the connection itself
        // may be dead, so later requests get a new one.
        if (m_state != State::Open || m_lastReceived < exchange->started)
            silentConnection = true;
        auto taken = take(exchange.get());
        if (m_session && taken->streamId > 0) {
            taken->abandoned = true;
            m_abandoned.push_back(taken);
            nghttp2_submit_rst_stream(m_session, NGHTTP2_FLAG_NONE, taken->streamId, NGHTTP2_CANCEL);
        }
        taken->fail(taken->totalDeadline <= now ? timedOut : timedOutWaiting);
        m_client.complete(taken);
    }
    if (silentConnection) {
        if (m_state == State::Connecting) {
            close(timedOut);
        } else if (m_state == State::Open) {
            m_state = State::Draining;
            m_client.retire(this);
        }
    }
    if (m_state != State::Closed) {
        if (next != Clock::time_point::max())
            armTimer(next);
        flush();
    }
    m_client.resumeCompleted();
}

// ---------------------------------------------------------------------------------------------

Http2Client::Http2Client(QObject* parent)
    : QObject(parent)
{
}

Http2Client::~Http2Client()
{
    cancelAll(QStringLiteral("The request was cancelled."));
    for (Connection* connection : std::exchange(m_connections, {}))
        delete connection;
}

QString Http2Client::keyOf(const Request& request)
{
    return request.address + u'|' + QString::number(request.port) + u'|' + request.peerName;
}

Http2Client::Pending Http2Client::send(Request request)
{
    auto exchange = std::make_shared<Exchange>();
    exchange->request = std::move(request);
    const Clock::time_point now = Clock::now();
    exchange->idleDeadline = now + exchange->request.idleTimeout;
    exchange->totalDeadline = now + exchange->request.totalTimeout;
    dispatch(exchange);
    return Pending(std::move(exchange));
}

void Http2Client::dispatch(const std::shared_ptr<Exchange>& exchange)
{
    const QString key = keyOf(exchange->request);
    if (m_http1.contains(key)) {
        exchange->notOffered = true;
        complete(exchange);
        return;
    }
    Connection* connection = m_current.value(key);
    if (connection && !connection->takesNewStreams()) {
        // As many as one connection takes are out already: refuse rather than queue without end.
        exchange->fail(QStringLiteral("Too many requests to the server."));
        complete(exchange);
        return;
    }
    if (!connection) {
        connection = new Connection(*this, key, exchange->request);
        m_current.insert(key, connection);
        m_connections.push_back(connection);
    }
    connection->add(exchange);
}

void Http2Client::retire(Connection* connection)
{
    // It stays in m_connections while it finishes its streams, until it is deleted.
    if (m_current.value(connection->key()) == connection)
        m_current.remove(connection->key());
}

void Http2Client::forget(Connection* connection)
{
    retire(connection);
    std::erase(m_connections, connection);
}

void Http2Client::complete(const std::shared_ptr<Exchange>& exchange)
{
    exchange->finished = true;
    if (exchange->waiter)
        m_completed.push_back(exchange);
}

void Http2Client::resumeCompleted()
{
    while (!m_completed.empty()) {
        const auto batch = std::exchange(m_completed, {});
        for (const auto& exchange : batch)
            std::exchange(exchange->waiter, nullptr).resume();
    }
}

void Http2Client::leaveMovedConnections()
{
    for (Connection* connection : std::vector(m_connections)) {
        if (connection->isEstablished() && !connection->sourceStillRouted())
            connection->close(connectionLost);
    }
    resumeCompleted();
}

void Http2Client::cancelAll(const QString& reason)
{
    for (Connection* connection : std::vector(m_connections))
        connection->close(reason, false);
    resumeCompleted();
}

} // namespace quelmo
