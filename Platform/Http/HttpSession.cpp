#include "HttpSession.h"

#include "Http2Client.h"

#include <QCoroNetworkReply>
#include <QFile>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

#include <algorithm>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

QMutex g_caMutex;
// The extra CAs, each with the file it came from (none for those given as a list).
struct TrustedCaSource {
    QString file;
    QList<QSslCertificate> certificates;
};
QList<TrustedCaSource>& trustedSources()
{
    static QList<TrustedCaSource> sources;
    return sources;
}

const QList<QSslCertificate>& systemRoots()
{
    static const QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    return roots;
}

// Qt loads the system's roots on demand only while no CA list was set: CAs added from a file
// keep that, a list replaces it. So files are added as files, and a list brings the system's
// roots along, or every public server would be refused.
QSslConfiguration withExtraCas(QSslConfiguration configuration)
{
    QList<TrustedCaSource> sources;
    {
        QMutexLocker lock(&g_caMutex);
        sources = trustedSources();
    }
    const QList<QSslCertificate> present = configuration.caCertificates();
    QList<QSslCertificate> fromLists;
    for (const TrustedCaSource& source : sources) {
        const bool missing = std::any_of(source.certificates.cbegin(), source.certificates.cend(),
                                         [&present](const QSslCertificate& c) { return !present.contains(c); });
        if (!missing)
            continue;
        if (!source.file.isEmpty())
            configuration.addCaCertificates(source.file);
        else
            fromLists += source.certificates;
    }
    if (!fromLists.isEmpty()) {
        QList<QSslCertificate> cas = configuration.caCertificates();
        if (present.isEmpty())
            cas = systemRoots() + cas;
        configuration.setCaCertificates(cas + fromLists);
    }
    return configuration;
}

} // namespace

QByteArray HttpResponse::header(const QByteArray& name) const
{
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

struct HttpSession::State {
    // Deleted from the event loop: the last holder of the state may let go of it inside one of
    // the client's own handlers, when the reply it waited for resumes it.
    struct LaterDeleter {
        void operator()(QObject* object) const { object->deleteLater(); }
    };
    std::unique_ptr<Http2Client, LaterDeleter> multiplexed;
    std::shared_ptr<QNetworkAccessManager> manager = makeManager();
    // TLS handshakes made through `manager`. Qt keeps a part of every TLS connection it opened
    // to a host (about 8 KB) for as long as the manager keeps its connections to that host, so a
    // server that closes connections often would grow the process without bound. After this
    // many handshakes later requests take a fresh manager; the old one goes with its last reply.
    int handshakes = 0;
    static constexpr int handshakesPerManager = 64;
    QSet<QNetworkReply*> running;
    bool invalidated = false;
    ConnectFailedHandler connectFailed;

    static std::shared_ptr<QNetworkAccessManager> makeManager()
    {
        // Deleted from the event loop: the last reference may go while a reply emits its signals.
        std::shared_ptr<QNetworkAccessManager> manager(new QNetworkAccessManager, [](QNetworkAccessManager* m) { m->deleteLater(); });
        manager->setCache(nullptr);
        manager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
        return manager;
    }
    void countHandshake(const QNetworkAccessManager* by)
    {
        if (by == manager.get() && ++handshakes >= handshakesPerManager) {
            manager = makeManager();
            handshakes = 0;
        }
    }
};

HttpSession::HttpSession(std::chrono::milliseconds idleTimeout, std::chrono::milliseconds totalTimeout, QObject* parent)
    : QObject(parent)
    , m_state(std::make_shared<State>())
    , m_idleTimeout(idleTimeout)
    , m_totalTimeout(totalTimeout)
{
}

HttpSession::~HttpSession() = default;

void HttpSession::setMultiplexed(bool multiplexed)
{
    if (multiplexed && !m_state->multiplexed) {
        m_state->multiplexed.reset(new Http2Client);
        setConnectFailedHandler(m_state->connectFailed);
    } else if (!multiplexed) {
        m_state->multiplexed.reset();
    }
}

void HttpSession::setConnectFailedHandler(ConnectFailedHandler handler)
{
    m_state->connectFailed = handler;
    if (m_state->multiplexed) {
        m_state->multiplexed->onConnectFailed = handler ? [handler](const Http2Client::Request& target) { handler(target.peerName, target.address); }
                                                        : std::function<void(const Http2Client::Request&)>();
    }
}

int HttpSession::multiplexedConnectionCount() const
{
    return m_state->multiplexed ? m_state->multiplexed->connectionCount() : 0;
}

namespace {

// The HTTP/2 form of a request: sent to the URL's host (an address when routed), with the TLS
// name and Host header the caller chose.
Http2Client::Request http2Request(const QNetworkRequest& request, const QByteArray& verb, const QByteArray& body,
                                  std::chrono::milliseconds idle, std::chrono::milliseconds total, std::chrono::milliseconds stall,
                                  std::chrono::milliseconds open)
{
    const QUrl url = request.url();
    Http2Client::Request r;
    r.address = url.host();
    r.port = quint16(url.port(443));
    r.peerName = request.peerVerifyName().isEmpty() ? r.address : request.peerVerifyName();
    r.authority = request.rawHeader("Host");
    if (r.authority.isEmpty())
        r.authority = url.authority(QUrl::RemoveUserInfo | QUrl::FullyEncoded).toLatin1();
    r.method = verb;
    r.path = url.path(QUrl::FullyEncoded).toLatin1();
    if (r.path.isEmpty())
        r.path = "/";
    if (url.hasQuery())
        r.path += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    // HTTP/2 carries the host in ":authority" and has no connection-specific headers.
    static const QByteArrayList notInHttp2{"host", "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
    for (const QByteArray& name : request.rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (!notInHttp2.contains(lower))
            r.headers.append({lower, request.rawHeader(name)});
    }
    r.body = body;
    r.idleTimeout = idle;
    r.totalTimeout = total;
    r.stallTimeout = stall;
    r.openTimeout = open;
    return r;
}

// Qt reports a connection it could not make as one of these (an unreachable network as the
// unknown one); our own time-outs abort the reply, which is none of them.
bool couldNotConnect(int error)
{
    return error == QNetworkReply::ConnectionRefusedError || error == QNetworkReply::HostNotFoundError
        || error == QNetworkReply::SslHandshakeFailedError || error == QNetworkReply::UnknownNetworkError;
}

// What a reply's network error says of the server (see couldNotConnect).
HttpFailure failureOf(int error, bool certificateRefused)
{
    if (error == QNetworkReply::SslHandshakeFailedError && certificateRefused)
        return HttpFailure::untrusted;
    if (couldNotConnect(error) || error == QNetworkReply::TemporaryNetworkFailureError || error == QNetworkReply::NetworkSessionFailedError)
        return HttpFailure::unreachable;
    if (error == QNetworkReply::TimeoutError)
        return HttpFailure::timedOut;
    if (error == QNetworkReply::RemoteHostClosedError)
        return HttpFailure::closed;
    return HttpFailure::other;
}

} // namespace

HttpSession& HttpSession::shared()
{
    static HttpSession* session = new HttpSession(60s, 7 * 24h);
    return *session;
}

QCoro::Task<HttpResponse> HttpSession::get(QNetworkRequest request)
{
    return send(std::move(request), "GET");
}

QCoro::Task<HttpResponse> HttpSession::post(QNetworkRequest request, QByteArray body)
{
    return send(std::move(request), "POST", std::move(body));
}

QCoro::Task<HttpResponse> HttpSession::send(QNetworkRequest request, QByteArray verb, QByteArray body,
                                            std::shared_ptr<HttpCancel> cancel)
{
    // Only the shared state is touched after the await: the session object may be gone by then.
    const std::shared_ptr<State> state = m_state;
    if (state->invalidated)
        co_return HttpResponse{.errorString = QStringLiteral("The session was invalidated."), .failure = HttpFailure::cancelled};

    std::chrono::milliseconds total = m_totalTimeout;
    if (const QVariant own = request.attribute(TotalTimeoutAttribute); own.isValid())
        total = std::chrono::milliseconds(own.toLongLong());
    std::chrono::milliseconds idle = m_idleTimeout;
    if (const QVariant own = request.attribute(IdleTimeoutAttribute); own.isValid())
        idle = std::chrono::milliseconds(own.toLongLong());
    const std::chrono::milliseconds stall = m_stallTimeout;
    // A connection may take as long to open as a whole exchange of the session and one more wait
    // without data, whatever this request's own time-out: the next requests use it. So a request
    // that ran out of time while its connection opened says nothing of the server, and a
    // connection that could not open in that time tells the requests still waiting on it.
    const std::chrono::milliseconds open = m_totalTimeout + m_idleTimeout;

    if (state->multiplexed && request.url().scheme() == QLatin1String("https")) {
        Http2Client::Request target = http2Request(request, verb, body, idle, total, stall, open);
        target.cancel = std::move(cancel);
        Http2Client::Result result = co_await state->multiplexed->send(std::move(target));
        if (!result.notOffered)
            co_return std::move(result.response);
        // Not a server of HTTP/2: the same request over HTTP/1.1.
    }

    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // HTTP/2 unless the caller chose otherwise (the DNS proxy asks for HTTP/1.1).
    if (!request.attribute(QNetworkRequest::Http2AllowedAttribute).isValid())
        request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    if (request.url().scheme() == QLatin1String("https"))
        request.setSslConfiguration(withExtraCas(request.sslConfiguration()));

    // Held to the end: the reply belongs to the manager.
    const std::shared_ptr<QNetworkAccessManager> manager = state->manager;
    QNetworkReply* reply = nullptr;
    if (verb == "GET" && body.isEmpty())
        reply = manager->get(request);
    else if (verb == "HEAD" && body.isEmpty())
        reply = manager->head(request); // a custom "HEAD" would wait for the body its Content-Length announces
    else
        reply = manager->sendCustomRequest(request, verb, body);
    state->running.insert(reply);
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [state, by = manager.get()] { state->countHandshake(by); });
    // A handshake that fails after this refused the server's certificate.
    bool certificateRefused = false;
    QObject::connect(reply, &QNetworkReply::sslErrors, reply, [&certificateRefused](const QList<QSslError>& errors) {
        certificateRefused = !errors.isEmpty();
    });

    QString timeoutReason;
    QTimer totalTimer;
    totalTimer.setSingleShot(true);
    QObject::connect(&totalTimer, &QTimer::timeout, reply, [reply, &timeoutReason] {
        timeoutReason = QStringLiteral("The request timed out.");
        reply->abort();
    });
    QTimer idleTimer;
    idleTimer.setSingleShot(true);
    QObject::connect(&idleTimer, &QTimer::timeout, reply, [reply, &timeoutReason] {
        timeoutReason = QStringLiteral("The request timed out waiting for data.");
        reply->abort();
    });
    const auto progressed = [&idleTimer, idle] { idleTimer.start(idle); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &idleTimer, progressed);
    QObject::connect(reply, &QNetworkReply::readyRead, &idleTimer, progressed);
    QObject::connect(reply, &QNetworkReply::uploadProgress, &idleTimer, progressed);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &idleTimer, progressed);
    totalTimer.start(total);
    idleTimer.start(idle);

    co_await reply;

    totalTimer.stop();
    idleTimer.stop();
    state->running.remove(reply);

    HttpResponse response;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An error of the network or a proxy means the transfer broke off (say the server closed
    // mid-body): whatever status the head carried, the body is not whole. The other errors only
    // restate an HTTP error status, which is a reply.
    const int error = reply->error();
    const bool transferFailed = error > 0 && error < 200;
    if (status.isValid() && timeoutReason.isEmpty() && !transferFailed) {
        response.status = status.toInt();
        response.body = reply->readAll();
        response.headers = reply->rawHeaderPairs();
    } else if (!timeoutReason.isEmpty()) {
        response.errorString = timeoutReason;
        response.failure = HttpFailure::timedOut;
    } else if (reply->error() == QNetworkReply::OperationCanceledError) {
        response.errorString = QStringLiteral("The request was cancelled.");
        response.failure = HttpFailure::cancelled;
    } else {
        response.errorString = reply->errorString();
        response.failure = failureOf(error, certificateRefused);
        if (state->connectFailed && couldNotConnect(error)) {
            const QUrl url = request.url();
            state->connectFailed(request.peerVerifyName().isEmpty() ? url.host() : request.peerVerifyName(), url.host());
        }
    }
    reply->deleteLater();
    co_return response;
}

void HttpSession::invalidateAndCancel()
{
    m_state->invalidated = true;
    if (m_state->multiplexed)
        m_state->multiplexed->cancelAll(QStringLiteral("The request was cancelled."));
    const auto running = m_state->running;
    for (QNetworkReply* reply : running)
        reply->abort();
}

void HttpSession::leaveMovedConnections()
{
    if (m_state->multiplexed)
        m_state->multiplexed->leaveMovedConnections();
}

bool HttpSession::isInvalidated() const
{
    return m_state->invalidated;
}

void HttpSession::preconnect(const QUrl& url)
{
    if (m_state->invalidated || !url.isValid() || url.host().isEmpty())
        return;
    if (url.scheme() == QLatin1String("https")) {
        m_state->manager->connectToHostEncrypted(url.host(), url.port(443),
                                                withExtraCas(QSslConfiguration::defaultConfiguration()));
    } else if (url.scheme() == QLatin1String("http")) {
        m_state->manager->connectToHost(url.host(), url.port(80));
    }
}

namespace {

void addTrustedSource(TrustedCaSource source)
{
    {
        QMutexLocker lock(&g_caMutex);
        source.certificates.removeIf([](const QSslCertificate& c) { return c.isNull(); });
        trustedSources().append(std::move(source));
    }
    QSslConfiguration::setDefaultConfiguration(withExtraCas(QSslConfiguration::defaultConfiguration()));
}

} // namespace

void HttpSession::addTrustedCaCertificates(const QList<QSslCertificate>& certificates)
{
    addTrustedSource({{}, certificates});
}

bool HttpSession::addTrustedCaFile(const QString& pemPath)
{
    QFile file(pemPath);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const auto certificates = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (certificates.isEmpty())
        return false;
    addTrustedSource({pemPath, certificates});
    return true;
}

QSslConfiguration HttpSession::tlsConfiguration()
{
    return withExtraCas(QSslConfiguration::defaultConfiguration());
}

QNetworkRequest edgeFunctionRequest(const QString& backendURL, const QString& anonKey, const QString& name,
                                    const QString& bearerToken)
{
    QString base = backendURL;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QNetworkRequest request(QUrl(base + QStringLiteral("/functions/v1/") + name));
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("apikey", anonKey.toUtf8());
    const QString token = bearerToken.isEmpty() ? anonKey : bearerToken;
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setAttribute(HttpSession::TotalTimeoutAttribute, 60000);
    return request;
}

} // namespace quelmo
