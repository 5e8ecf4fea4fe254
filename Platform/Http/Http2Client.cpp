#include "Http2Client.h"

#include "PathWatch.h"
#include "TlsStream.h"
#include "WriteBatch.h"

#include <QPointer>
#include <QTimer>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

const QString timedOut = QStringLiteral("The request timed out.");
const QString timedOutWaiting = QStringLiteral("The request timed out waiting for data.");
const QString cancelledText = QStringLiteral("The request was cancelled.");
const QString connectionLost = QStringLiteral("The network connection was lost.");
const QString connectionStalled = QStringLiteral("The network connection stalled.");
const QString connectionUnanswered = QStringLiteral("The server stopped answering on the connection.");
// Requests of one write batch that leave in one write; the rest follow in further writes.
constexpr int requestsPerWrite = 16;

nghttp2_nv header(const QByteArray& name, const QByteArray& value)
{
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.constData())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.constData())), size_t(name.size()), size_t(value.size()),
            NGHTTP2_NV_FLAG_NONE};
}

} // namespace

struct Http2Client::Exchange : std::enable_shared_from_this<Exchange> {
    Request request;
    HttpResponse response;
    Connection* connection = nullptr;
    int32_t streamId = 0;      // 0 until submitted
    qsizetype bodySent = 0;
    Clock::time_point asked;
    // When its HEADERS left for the server, and when the server's kernel acknowledged them (its
    // bytes up to `sentUpTo` of the connection): its clock without data runs from then (and
    // from anything the server sent on the connection since). None while it waits for its
    // connection to open or for a stream the server allows.
    Clock::time_point written = Clock::time_point::max();
    Clock::time_point delivered = Clock::time_point::max();
    qint64 sentUpTo = 0;
    Clock::time_point totalDeadline; // from the ask, kept when it is sent again
    bool replyStarted = false; // the server sent headers or data for it
    bool tooLarge = false;
    bool retried = false;
    bool moved = false;           // it left a connection unanswered: its next one opens on its own clock
    // Streams running beside it when it was opened before the server said how many it allows;
    // -1 when the server had said.
    int openedBeside = -1;
    // Refused over a stream limit the server had not told when it was sent: never read.
    bool refusedOverUnknownLimit(nghttp2_session* session) const
    {
        return openedBeside >= 0 && uint32_t(openedBeside) >= nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    }
    bool movedFromSilent = false; // sent again because its connection fell silent
    bool finished = false;
    bool notOffered = false;
    bool abandoned = false;    // given up (timed out) while its stream still runs
    std::optional<qint64> shareKey;
    bool countedRunning = false; // in its connection's count of running streams by share
    std::coroutine_handle<> waiter;
    QPointer<Http2Client> client; // while its caller may cancel it

    ~Exchange()
    {
        if (request.cancel)
            request.cancel->clearHandler(this);
    }
    static void cancelled(void* context)
    {
        auto* exchange = static_cast<Exchange*>(context);
        if (exchange->client)
            exchange->client->cancel(exchange->shared_from_this());
    }

    bool waitsForStream() const { return streamId == 0; }
    qint64 share()
    {
        if (!shareKey)
            shareKey = request.cancel ? request.cancel->share() : -1;
        return *shareKey;
    }

    // `received`: when its connection last heard from the server; `delivering`: when the server's
    // kernel last acknowledged more of the bytes written before it. The server cannot answer
    // what it does not have: over a slow link the bytes ahead of it take their time, and its
    // clock waits for them while they move; once they stop, it runs from where they stopped.
    Clock::time_point idleDeadline(Clock::time_point received, Clock::time_point delivering) const
    {
        if (written == Clock::time_point::max())
            return written;
        const Clock::time_point from = delivered != Clock::time_point::max() ? delivered : std::max(written, delivering);
        return std::max(from, received) + request.idleTimeout;
    }
    Clock::time_point deadline(Clock::time_point received, Clock::time_point delivering) const
    {
        return std::min(idleDeadline(received, delivering), totalDeadline);
    }
    void fail(const QString& error, HttpFailure why)
    {
        response = HttpResponse{.errorString = error, .failure = why};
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
    // `target`: the request whose server it connects to, asked at `asked`: the opening is
    // counted from there, so a request whose whole limit is the opening's learns that the
    // connection could not be made rather than that it timed out.
    Connection(Http2Client& client, QString key, const Request& target, Clock::time_point asked);
    ~Connection() override;

    // Only the current connection to a server is asked; past its bound requests are refused.
    bool takesNewStreams() const { return int(m_exchanges.size()) < maxRequestsPerConnection; }
    bool isEstablished() const { return m_state == State::Open || m_state == State::Draining; }
    bool sourceStillRouted() const { return m_stream.sourceStillRouted(); }
    const QString& key() const { return m_key; }
    const Request& target() const { return m_target; }
    // The connection opened beside this one while it stalled, now unlinked from it; none when
    // there is none or it already closed.
    Connection* takeReplacement();
    void add(const std::shared_ptr<Exchange>& exchange);
    // Ends the connection; its requests are sent again once where that is safe (`retry`), else
    // fail with `why`.
    void close(const QString& error, HttpFailure why = HttpFailure::closed, bool retry = true);
    // Ends a connection that could not be made, and says so (see onConnectFailed).
    void failToOpen(const QString& error, HttpFailure why = HttpFailure::unreachable);
    // Ends one request its caller gave up (see HttpCancel).
    void cancel(Exchange* exchange);

private:
    enum class State { Connecting, Open, Draining, Closed };

    void onEncrypted();
    void onReadyRead();
    void onTimer();
    void submit(const std::shared_ptr<Exchange>& exchange);
    // Hands waiting requests to the session while the server allows more streams (see
    // Request::cancel); done by the next flush.
    void pump() { m_pumpDue = true; }
    void handWaiting();
    std::shared_ptr<Exchange> nextWaiting(int room);
    // A request whose HEADERS never left goes to the server's current connection, unchanged.
    void moveUnsent(Exchange* exchange);
    void flush();
    void flushSoon();
    void armTimer(Clock::time_point deadline);
    // Which requests' bytes the server's kernel acknowledged (see Exchange::idleDeadline): asked
    // while some wait for it.
    void noteAcknowledged(Clock::time_point now) { m_watch.checkAcknowledged(now); }
    // Whether a request still here waits for its bytes' acknowledgement; those answered or gone
    // meanwhile are forgotten: a reply on a fast link makes asking the kernel needless.
    bool awaitsAcknowledgement();
    bool markDelivered(qint64 acknowledged, Clock::time_point now);
    // The request an entry of m_unacknowledged stands for, unless it left this connection since
    // (answered, given up, or sent again: it has a place of its own).
    Exchange* waitingHere(const std::pair<qint64, std::weak_ptr<Exchange>>& entry) const
    {
        const auto exchange = entry.second.lock();
        return exchange && exchange->connection == this && exchange->sentUpTo == entry.first ? exchange.get() : nullptr;
    }
    std::shared_ptr<Exchange> take(Exchange* exchange);
    void finish(Exchange* exchange);
    // Ends a request before its time: its stream is reset, the rest of the connection goes on.
    void giveUp(Exchange* exchange, const QString& error, HttpFailure why);
    void retryOrFail(Exchange* exchange, const QString& error, HttpFailure why);
    // Sends a request the server never started again on the server's current connection,
    // keeping its one retry: it was returned unread (past a GOAWAY's last stream, or refused
    // over a stream limit the server had not told yet).
    void resend(Exchange* exchange, HttpFailure why);
    void closeIfIdle();

    static nghttp2_session_callbacks* callbacks();
    static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength,
                        const uint8_t* value, size_t valueLength, uint8_t, void* self);
    static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int onData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* self);
    static int onStreamClose(nghttp2_session*, int32_t stream, uint32_t errorCode, void* self);
    static int onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int, void* self);
    static int onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*);
    Exchange* exchangeOf(int32_t stream) const
    {
        auto* exchange = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(m_session, stream));
        return exchange && !exchange->abandoned ? exchange : nullptr;
    }

    Http2Client& m_client;
    const QString m_key;
    Request m_target;
    Clock::time_point m_openDeadline;
    TlsStream m_stream;
    QByteArray m_out; // what the session has to send, gathered for one write
    nghttp2_session* m_session = nullptr;
    State m_state = State::Connecting;
    std::vector<std::shared_ptr<Exchange>> m_exchanges; // running here, submitted or waiting to be
    std::deque<std::shared_ptr<Exchange>> m_waiting;    // of those, the ones not submitted, in order
    // While more wait than may go: the streams running by whose they are, kept as they start
    // and end (see nextWaiting).
    bool m_countingShares = false;
    std::unordered_map<qint64, int> m_runningOf;
    void countRunning(Exchange& exchange)
    {
        ++m_runningOf[exchange.share()];
        exchange.countedRunning = true;
    }
    void stopCountingShares()
    {
        m_countingShares = false;
        m_runningOf.clear();
        for (const auto& exchange : m_exchanges)
            exchange->countedRunning = false;
    }
    // Given up while the session may still read their bodies: kept until their streams close.
    std::vector<std::shared_ptr<Exchange>> m_abandoned;
    bool m_receiving = false; // inside the session's input handling, where it must not send
    bool m_sending = false;   // inside the session's output, where it must not send again
    bool m_pumpDue = false;   // requests may wait for a stream that is free now
    int m_handed = 0;         // requests handed to the session whose streams did not close
    bool m_flushDeferred = false; // a flush waits for the write batch open now
    int m_unflushed = 0;          // requests submitted since the last flush
    QTimer m_timer;
    Clock::time_point m_timerDeadline = Clock::time_point::max();
    PathWatch m_watch{m_stream, m_target.stallTimeout, this};
    Clock::time_point m_flushedAt;              // the write being made now
    bool m_headersSent = false;                 // a request's HEADERS are in it
    bool m_settingsReceived = false;
    // Requests written and not known to be acknowledged, with the connection's byte count at the
    // end of their write, oldest first.
    std::deque<std::pair<qint64, std::weak_ptr<Exchange>>> m_unacknowledged;
    std::vector<std::weak_ptr<Exchange>> m_inThisWrite;
    // Left for a connection that got through while this one heard nothing.
    bool m_replaced = false;
    // The last stream a GOAWAY said the server may have started; later ones it never read.
    int32_t m_goawayLastStream = std::numeric_limits<int32_t>::max();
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
        nghttp2_session_callbacks_set_on_frame_send_callback(c, &Connection::onFrameSent);
        return c;
    }();
    return made;
}

Http2Client::Connection::Connection(Http2Client& client, QString key, const Request& target, Clock::time_point asked)
    : m_client(client)
    , m_key(std::move(key))
    , m_target(target)
{
    m_target.body.clear();
    m_target.headers.clear();
    m_openDeadline = asked + (m_target.openTimeout > 0ms ? m_target.openTimeout : m_target.totalTimeout);
    m_timer.setSingleShot(true);
    QObject::connect(&m_timer, &QTimer::timeout, this, [this] { onTimer(); });
    m_watch.openReplacement = [this] { return &m_client.openReplacement(*this)->m_watch; };
    m_watch.closeUnneeded = [this] { close(connectionLost, HttpFailure::closed, false); };
    m_watch.takeOver = [this] { m_client.makeCurrent(this); };
    m_watch.leave = [this] {
        m_replaced = true;
        close(connectionStalled, HttpFailure::silent);
    };
    m_watch.submitPing = [this] { return m_session && nghttp2_submit_ping(m_session, NGHTTP2_FLAG_NONE, nullptr) == 0; };
    m_watch.awaitsAcknowledgement = [this] { return awaitsAcknowledgement(); };
    m_watch.onAcknowledged = [this](qint64 acknowledged, Clock::time_point now) { return markDelivered(acknowledged, now); };
    m_watch.afterTimer = [this] { m_client.resumeCompleted(); };
    m_stream.onEncrypted = [this] { onEncrypted(); };
    m_stream.onReadyRead = [this] { onReadyRead(); };
    m_stream.onFailed = [this](const QString& error) {
        failToOpen(error, m_stream.certificateRefused() ? HttpFailure::untrusted : HttpFailure::unreachable);
        m_client.resumeCompleted();
    };
    // Straight to the server, never through a proxy.
    m_stream.connectToHost(m_target.address, m_target.port, m_target.peerName, {QByteArrayLiteral("h2"), QByteArrayLiteral("http/1.1")});
    armTimer(m_openDeadline);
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
    m_waiting.push_back(exchange);
    armTimer(exchange->deadline(m_watch.lastReceived(), m_watch.delivering()));
    if (m_state == State::Open) {
        pump();
        if (exchange->waitsForStream() && exchange->request.cancel)
            exchange->request.cancel->waitsForTurn();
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
        m_waiting.clear();
        stopCountingShares();
        for (const auto& exchange : std::exchange(m_exchanges, {})) {
            exchange->connection = nullptr;
            exchange->notOffered = true;
            m_client.complete(exchange);
        }
        m_stream.abort();
        m_watch.stop();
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
    m_watch.opened(Clock::now());
    pump();
    flush();
    // Opened beside a connection that stalled: it takes over from it, or goes.
    if (m_state == State::Open)
        m_watch.settle();
    else
        m_watch.stop();
    m_client.resumeCompleted();
}

Http2Client::Connection* Http2Client::Connection::takeReplacement()
{
    PathWatch* replacement = m_watch.takeReplacement();
    return replacement ? static_cast<Connection*>(replacement->parent()) : nullptr;
}

bool Http2Client::Connection::awaitsAcknowledgement()
{
    while (!m_unacknowledged.empty() && !waitingHere(m_unacknowledged.front()))
        m_unacknowledged.pop_front();
    return !m_unacknowledged.empty();
}

bool Http2Client::Connection::markDelivered(qint64 acknowledged, Clock::time_point now)
{
    while (!m_unacknowledged.empty() && m_unacknowledged.front().first <= acknowledged) {
        if (Exchange* exchange = waitingHere(m_unacknowledged.front()))
            exchange->delivered = std::max(exchange->written, now);
        m_unacknowledged.pop_front();
    }
    return awaitsAcknowledgement();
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
    const int32_t stream = nghttp2_submit_request(m_session, nullptr, headers.data(), headers.size(), hasBody ? &body : nullptr,
                                                  exchange.get());
    if (stream < 0) {
        const auto taken = take(exchange.get());
        taken->fail(QStringLiteral("The request could not be sent: %1").arg(QString::fromLatin1(nghttp2_strerror(stream))), HttpFailure::other);
        m_client.complete(taken);
        return;
    }
    exchange->streamId = stream;
    exchange->openedBeside = m_settingsReceived ? -1 : m_handed;
    ++m_handed;
    if (m_countingShares)
        countRunning(*exchange);
    if (r.cancel)
        r.cancel->goesOut();
}

void Http2Client::Connection::handWaiting()
{
    if (m_state != State::Open)
        return;
    const int allowed = int(std::min<uint32_t>(nghttp2_session_get_remote_settings(m_session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS),
                                               maxRequestsPerConnection));
    while (m_handed < allowed) {
        const std::shared_ptr<Exchange> next = nextWaiting(allowed - m_handed);
        if (!next)
            return;
        submit(next);
    }
}

std::shared_ptr<Http2Client::Exchange> Http2Client::Connection::nextWaiting(int room)
{
    if (m_waiting.empty())
        return nullptr;
    auto next = m_waiting.begin();
    if (qsizetype(m_waiting.size()) > room) {
        // More wait than may go: whose each is counts, so that one who asks many holds back no
        // one else (a flood of names that are never answered holds its streams for a whole
        // exchange). The first asked of whoever has the fewest running goes. The running are
        // counted once when this starts, then as they start and end, until none waits.
        if (!m_countingShares) {
            m_countingShares = true;
            for (const auto& exchange : m_exchanges) {
                if (!exchange->waitsForStream())
                    countRunning(*exchange);
            }
        }
        const auto runningOf = [this](qint64 share) {
            const auto at = m_runningOf.find(share);
            return at == m_runningOf.end() ? 0 : at->second;
        };
        int fewest = std::numeric_limits<int>::max();
        std::optional<qint64> last; // the share just looked at: the next of it has no fewer
        for (auto at = m_waiting.begin(); at != m_waiting.end() && fewest > 0; ++at) {
            const qint64 share = (*at)->share();
            if (share == last)
                continue;
            last = share;
            if (const int theirs = runningOf(share); theirs < fewest) {
                next = at;
                fewest = theirs;
            }
        }
    }
    std::shared_ptr<Exchange> taken = std::move(*next);
    m_waiting.erase(next);
    if (m_countingShares && m_waiting.empty())
        stopCountingShares();
    return taken;
}

void Http2Client::Connection::moveUnsent(Exchange* exchange)
{
    if (auto taken = take(exchange)) {
        taken->moved = true;
        m_client.dispatch(taken);
    }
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
    if (!m_session || m_state == State::Closed || m_receiving || m_sending)
        return;
    m_unflushed = 0;
    const uint8_t* data = nullptr;
    ssize_t n = 0;
    m_flushedAt = Clock::now();
    m_headersSent = false;
    m_inThisWrite.clear();
    // Every frame ready now in one TLS record and one write; a stream that closes as it goes
    // (a reset sent) lets a waiting request go in it too.
    m_sending = true;
    do {
        if (std::exchange(m_pumpDue, false))
            handWaiting();
        while ((n = nghttp2_session_mem_send(m_session, &data)) > 0)
            m_out.append(reinterpret_cast<const char*>(data), n);
    } while (n == 0 && m_pumpDue && m_state != State::Closed);
    m_sending = false;
    if (m_state == State::Closed)
        return;
    if (m_headersSent) // their clocks run from this write
        armTimer(m_flushedAt + m_target.idleTimeout);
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
        m_watch.noteWrite(m_flushedAt);
        if (!m_inThisWrite.empty()) {
            const qint64 end = m_stream.bytesWritten();
            for (auto& weak : m_inThisWrite) {
                if (const auto exchange = weak.lock()) {
                    exchange->sentUpTo = end;
                    m_unacknowledged.emplace_back(end, std::move(weak));
                }
            }
            m_inThisWrite.clear(); // keeps its room for the next
            m_watch.expectAcknowledgement();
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
    bool heard = false;
    while ((n = m_stream.read(buffer, sizeof buffer)) > 0) {
        if (!m_session || m_state == State::Closed)
            continue;
        heard = true;
        m_watch.noteReceived(Clock::now());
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
    if (heard) {
        noteAcknowledged(m_watch.lastReceived());
        m_watch.heard();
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
        // No new streams here; streams past its last id come back refused and are sent again,
        // and those still waiting for a stream go to the next connection now.
        if (connection->m_state == State::Open)
            connection->m_state = State::Draining;
        connection->m_goawayLastStream = std::min(connection->m_goawayLastStream, frame->goaway.last_stream_id);
        connection->m_client.retire(connection);
        for (const auto& exchange : std::vector(connection->m_waiting.begin(), connection->m_waiting.end()))
            connection->moveUnsent(exchange.get());
        return 0;
    }
    if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        // The server may allow more streams now
        connection->m_settingsReceived = true;
        connection->pump();
    }
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
        if (Exchange* exchange = connection->exchangeOf(frame->hd.stream_id))
            exchange->replyStarted = true;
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

int Http2Client::Connection::onFrameNotSent(nghttp2_session*, const nghttp2_frame* frame, int error, void* self)
{
    // A request's HEADERS that never left opened no stream, and none will close.
    if (frame->hd.type != NGHTTP2_HEADERS)
        return 0;
    auto* connection = static_cast<Connection*>(self);
    const auto sameStream = [stream = frame->hd.stream_id](const auto& e) { return e->streamId == stream; };
    if (std::erase_if(connection->m_abandoned, sameStream) != 0) {
        --connection->m_handed;
    } else if (const auto at = std::find_if(connection->m_exchanges.begin(), connection->m_exchanges.end(), sameStream);
               at != connection->m_exchanges.end()) {
        --connection->m_handed;
        // Held back by a GOAWAY that came first: the server never saw it.
        if (error == NGHTTP2_ERR_START_STREAM_NOT_ALLOWED)
            connection->resend(at->get(), HttpFailure::closed);
        else
            connection->retryOrFail(at->get(), connectionLost, HttpFailure::closed);
    }
    return 0;
}

int Http2Client::Connection::onFrameSent(nghttp2_session*, const nghttp2_frame* frame, void* self)
{
    if (frame->hd.type == NGHTTP2_HEADERS) {
        auto* connection = static_cast<Connection*>(self);
        if (Exchange* exchange = connection->exchangeOf(frame->hd.stream_id)) {
            exchange->written = connection->m_flushedAt;
            connection->m_headersSent = true;
            connection->m_inThisWrite.push_back(exchange->weak_from_this());
        }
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
    --connection->m_handed;
    connection->pump();
    if (attached->abandoned) {
        std::erase_if(connection->m_abandoned, [attached](const auto& e) { return e.get() == attached; });
        return 0;
    }
    Exchange* exchange = attached;
    if (errorCode == NGHTTP2_NO_ERROR && exchange->response.status != 0 && !exchange->tooLarge) {
        connection->finish(exchange);
    } else if (exchange->tooLarge) {
        auto taken = connection->take(exchange);
        taken->fail(QStringLiteral("The reply was too large."), HttpFailure::other);
        connection->m_client.complete(taken);
    } else if (errorCode == NGHTTP2_REFUSED_STREAM && (stream > connection->m_goawayLastStream || exchange->refusedOverUnknownLimit(session))) {
        connection->resend(exchange, HttpFailure::closed);
    } else if (errorCode == NGHTTP2_REFUSED_STREAM) {
        connection->retryOrFail(exchange, connectionLost, HttpFailure::closed);
    } else {
        auto taken = connection->take(exchange);
        // The server is there and answering: it turned this request down.
        taken->fail(QStringLiteral("The server reset the request (HTTP/2 error %1).").arg(errorCode), HttpFailure::other);
        connection->m_client.complete(taken);
    }
    return 0;
}

std::shared_ptr<Http2Client::Exchange> Http2Client::Connection::take(Exchange* exchange)
{
    const auto at = std::find_if(m_exchanges.begin(), m_exchanges.end(), [exchange](const auto& e) { return e.get() == exchange; });
    if (at == m_exchanges.end())
        return nullptr;
    if ((*at)->waitsForStream())
        std::erase_if(m_waiting, [exchange](const auto& e) { return e.get() == exchange; });
    if ((*at)->countedRunning) {
        --m_runningOf[*(*at)->shareKey];
        (*at)->countedRunning = false;
    }
    std::shared_ptr<Exchange> taken = std::move(*at);
    *at = std::move(m_exchanges.back());
    m_exchanges.pop_back();
    taken->connection = nullptr;
    return taken;
}

void Http2Client::Connection::giveUp(Exchange* exchange, const QString& error, HttpFailure why)
{
    auto taken = take(exchange);
    if (!taken)
        return;
    // Its stream ends too (or its HEADERS, still waiting for a stream the server allows, never
    // go); the exchange stays alive until the stream closes, since nghttp2 may still read its body.
    if (m_session && taken->streamId > 0) {
        taken->abandoned = true;
        m_abandoned.push_back(taken);
        nghttp2_submit_rst_stream(m_session, NGHTTP2_FLAG_NONE, taken->streamId, NGHTTP2_CANCEL);
    }
    taken->fail(error, why);
    m_client.complete(taken);
}

void Http2Client::Connection::cancel(Exchange* exchange)
{
    giveUp(exchange, cancelledText, HttpFailure::cancelled);
    flushSoon();
    m_client.resumeSoon();
}

void Http2Client::Connection::finish(Exchange* exchange)
{
    if (auto taken = take(exchange))
        m_client.complete(taken);
}

void Http2Client::Connection::retryOrFail(Exchange* exchange, const QString& error, HttpFailure why)
{
    auto taken = take(exchange);
    if (!taken)
        return;
    // Once: a server that refuses again (or keeps dropping connections) is failing.
    if (!taken->retried && !taken->replyStarted) {
        taken->retried = true;
        m_client.sendAgain(taken, why);
        return;
    }
    taken->fail(error, why);
    m_client.complete(taken);
}

void Http2Client::Connection::resend(Exchange* exchange, HttpFailure why)
{
    if (auto taken = take(exchange))
        m_client.sendAgain(taken, why);
}

void Http2Client::Connection::close(const QString& error, HttpFailure why, bool retry)
{
    if (m_state == State::Closed)
        return;
    const bool wasOpen = m_state != State::Connecting;
    m_state = State::Closed;
    m_timer.stop();
    m_watch.stop();
    m_stream.abort();
    // A replacement opening beside it takes its place (see retire).
    m_client.retire(this);
    // A request of an established connection that got nothing back may never have reached the
    // server: it gets one more go. A connection that never opened fails its requests.
    for (const auto& exchange : std::vector(m_exchanges)) {
        if (m_session && exchange->streamId > 0)
            nghttp2_session_set_stream_user_data(m_session, exchange->streamId, nullptr);
        if (wasOpen && retry && exchange->waitsForStream()) {
            moveUnsent(exchange.get());
        } else if (wasOpen && retry && m_replaced && !exchange->replyStarted) {
            // The path was lost, not the server: a request that had its retry already is not
            // failed for it while a connection that answers is there to take it.
            resend(exchange.get(), why);
        } else if (wasOpen && retry) {
            retryOrFail(exchange.get(), error, why);
        } else if (auto taken = take(exchange.get())) {
            taken->fail(error, why);
            m_client.complete(taken);
        }
    }
    deleteLater();
}

void Http2Client::Connection::failToOpen(const QString& error, HttpFailure why)
{
    if (m_state == State::Connecting && m_client.onConnectFailed)
        m_client.onConnectFailed(m_target);
    close(error, why);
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

void Http2Client::Connection::onTimer()
{
    const Clock::time_point now = Clock::now();
    noteAcknowledged(now);
    if (m_state == State::Connecting && now >= m_openDeadline) {
        // Its handshakes took longer than a whole exchange may: the server is out of reach.
        failToOpen(timedOut);
        m_client.resumeCompleted();
        return;
    }
    Clock::time_point next = m_state == State::Connecting ? m_openDeadline : Clock::time_point::max();
    switch (m_watch.pingState(now)) {
    case PathWatch::Ping::unanswered:
        // The kernel may acknowledge everything, yet nothing of HTTP/2 answers: a hung server,
        // or a balancer that lost its backend. A new connection takes over, and the requests
        // the server gave no reply to go to it (a DNS query may be asked twice).
        close(connectionUnanswered, HttpFailure::silent);
        m_client.resumeCompleted();
        return;
    case PathWatch::Ping::waiting:
        next = std::min(next, m_watch.pingDeadline());
        break;
    case PathWatch::Ping::none:
        break;
    }
    bool idledOut = false;
    for (const auto& exchange : std::vector(m_exchanges)) {
        const Clock::time_point due = exchange->deadline(m_watch.lastReceived(), m_watch.delivering());
        if (due > now) {
            next = std::min(next, due);
            continue;
        }
        const bool whole = exchange->totalDeadline <= now;
        idledOut = idledOut || !whole;
        // Silent: its connection fell silent, or it was moved off one that did and the next
        // has not opened yet. Else it ran out of time on a connection that delivers or opens.
        const bool silent = m_watch.isSilent() || (exchange->movedFromSilent && m_state == State::Connecting);
        giveUp(exchange.get(), whole ? timedOut : timedOutWaiting, silent ? HttpFailure::silent : HttpFailure::timedOut);
    }
    // The time-out ends the request alone, and asks whether the server still answers at all.
    if (idledOut && isEstablished())
        next = std::min(next, m_watch.ping(now));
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
    exchange->asked = now;
    exchange->totalDeadline = now + exchange->request.totalTimeout;
    if (const auto& cancel = exchange->request.cancel) {
        if (cancel->isCancelled()) {
            exchange->fail(cancelledText, HttpFailure::cancelled);
            complete(exchange);
            return Pending(std::move(exchange));
        }
        exchange->client = this;
        cancel->setHandler(&Exchange::cancelled, exchange.get());
    }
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
        exchange->fail(QStringLiteral("Too many requests to the server."), HttpFailure::other);
        complete(exchange);
        return;
    }
    if (!connection) {
        // A request that left another connection opens this one for the next ones too: the
        // opening gets its whole time, whatever the request's age.
        connection = new Connection(*this, key, exchange->request, exchange->moved ? Clock::now() : exchange->asked);
        m_current.insert(key, connection);
        m_connections.push_back(connection);
    }
    connection->add(exchange);
}

void Http2Client::sendAgain(const std::shared_ptr<Exchange>& exchange, HttpFailure why)
{
    exchange->moved = true;
    exchange->movedFromSilent = why == HttpFailure::silent;
    exchange->openedBeside = -1;
    exchange->written = Clock::time_point::max();
    exchange->delivered = Clock::time_point::max();
    exchange->sentUpTo = 0;
    exchange->streamId = 0;
    exchange->bodySent = 0;
    exchange->response = {};
    dispatch(exchange);
}

void Http2Client::cancel(const std::shared_ptr<Exchange>& exchange)
{
    if (exchange->finished)
        return;
    if (Connection* connection = exchange->connection) {
        connection->cancel(exchange.get());
        return;
    }
    exchange->fail(cancelledText, HttpFailure::cancelled);
    complete(exchange);
    resumeSoon();
}

// A cancel comes from the caller's own code, which may be in the middle of its bookkeeping: its
// waiters resume from the event loop, not inside that call.
void Http2Client::resumeSoon()
{
    QMetaObject::invokeMethod(this, [this] { resumeCompleted(); }, Qt::QueuedConnection);
}

Http2Client::Connection* Http2Client::openReplacement(const Connection& stalled)
{
    auto* connection = new Connection(*this, stalled.key(), stalled.target(), Clock::now());
    m_connections.push_back(connection);
    return connection;
}

void Http2Client::makeCurrent(Connection* connection)
{
    m_current.insert(connection->key(), connection);
}

void Http2Client::retire(Connection* connection)
{
    // It stays in m_connections while it finishes its streams, until it is deleted.
    const QString& key = connection->key();
    if (m_current.value(key) == connection)
        m_current.remove(key);
    // A connection opened beside it while it stalled takes its place, still opening or open.
    if (Connection* replacement = connection->takeReplacement()) {
        if (!m_current.contains(key))
            m_current.insert(key, replacement);
        else
            replacement->close(connectionLost, HttpFailure::closed, false);
    }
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
        connection->close(reason, HttpFailure::cancelled, false);
    resumeCompleted();
}

} // namespace quelmo
