#include "StandIn.h"

#include "AlertDemo.h"

#include <quelmo/BuildSettings.h>

#include <QDir>
#include <QSslConfiguration>
#include <QWebSocket>

namespace quelmo::standin {

namespace {

QString fromView(std::string_view v) { return QString::fromUtf8(v.data(), qsizetype(v.size())); }

HttpReply apiKeyError(const QByteArray& given)
{
    Json body = Json::object();
    if (given.isEmpty()) {
        body["message"] = "No API key found in request";
        body["hint"] = "No `apikey` request header or url param was found.";
    } else {
        body["message"] = "Invalid API key";
    }
    return HttpReply::json(401, body);
}

} // namespace

QString Options::parse(const QStringList& arguments)
{
    anonKey = fromView(build::anonKey);
    webSocketHost = fromView(build::webSocketHost);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& arg = arguments[i];
        auto next = [&](QString& out) {
            if (i + 1 >= arguments.size())
                return false;
            out = arguments[++i];
            return true;
        };
        QString value;
        if (arg == QLatin1String("--port") && next(value)) {
            bool ok = false;
            const uint p = value.toUInt(&ok);
            if (!ok || p > 65532)
                return QStringLiteral("--port: not a port number: ") + value;
            port = quint16(p);
        } else if (arg == QLatin1String("--data") && next(value)) {
            dataDir = value;
        } else if (arg == QLatin1String("--anon-key") && next(value)) {
            anonKey = value;
        } else if (arg == QLatin1String("--ws-host") && next(value)) {
            webSocketHost = value;
        } else if (arg == QLatin1String("--token-lifetime") && next(value)) {
            bool ok = false;
            accessTokenLifetime = value.toInt(&ok);
            if (!ok || accessTokenLifetime < 1)
                return QStringLiteral("--token-lifetime: not a number of seconds: ") + value;
        } else if ((arg == QLatin1String("--request-timeout") || arg == QLatin1String("--realtime-timeout")) && next(value)) {
            bool ok = false;
            const double seconds = value.toDouble(&ok);
            if (!ok || seconds <= 0 || seconds > 86400)
                return arg + QStringLiteral(": not a number of seconds: ") + value;
            auto& timeout = arg == QLatin1String("--request-timeout") ? requestTimeout : realtimeTimeout;
            timeout = std::chrono::milliseconds(qMax<qint64>(1, qint64(seconds * 1000)));
        } else {
            return QStringLiteral("unknown or incomplete argument: ") + arg
                + QStringLiteral("\nusage: quelmo-standin [--port N] [--data DIR] [--anon-key KEY] [--ws-host NAME] "
                                 "[--token-lifetime SECONDS] [--request-timeout SECONDS] [--realtime-timeout SECONDS]");
        }
    }
    if (anonKey.isEmpty())
        return QStringLiteral("--anon-key must not be empty");
    return {};
}

StandIn::StandIn(QObject* parent)
    : QObject(parent)
{
}

StandIn::~StandIn() = default;

QString StandIn::start(const Options& options)
{
    QString dataDir = options.dataDir;
    if (dataDir.isEmpty()) {
        m_tempDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/quelmo-standin-XXXXXX"));
        if (!m_tempDir->isValid())
            return QStringLiteral("cannot make a temporary folder");
        dataDir = m_tempDir->path();
    } else if (!QDir().mkpath(dataDir)) {
        return QStringLiteral("cannot make the data folder ") + dataDir;
    }

    const QString host = QStringLiteral("127.0.0.1");
    const Certificate cert = Certificate::make(dataDir, QStringLiteral("quelmo-standin"),
                                               {QStringLiteral("localhost"), options.webSocketHost});
    if (!cert.error.isEmpty())
        return cert.error;

    m_db = std::make_unique<Database>();
    QString error = m_db->open(QDir(dataDir).filePath(QStringLiteral("standin.sqlite")));
    if (!error.isEmpty())
        return error;

    m_backend = std::make_unique<HttpFront>([this](const HttpRequest& r) { return routeBackend(r); });
    m_backend->setRequestTimeout(options.requestTimeout);
    const quint16 backendPort = m_backend->listen(QHostAddress::LocalHost, options.port);
    if (!backendPort)
        return QStringLiteral("cannot listen on port %1").arg(options.port);
    const QString backendURL = QStringLiteral("http://%1:%2").arg(host).arg(backendPort);
    auto nextPort = [&](int offset) { return options.port ? quint16(options.port + offset) : quint16(0); };

    m_auth = std::make_unique<Auth>(*m_db, options.anonKey.toUtf8(), backendURL + QStringLiteral("/auth/v1"),
                                    std::chrono::seconds(options.accessTokenLifetime));
    m_resolver = std::make_unique<DohResolver>(*m_db, QStringList{QStringLiteral("localhost"), options.webSocketHost});
    for (const QString& e : {m_auth->setup(QDir(dataDir).filePath(QStringLiteral("jwt-secret"))), m_resolver->setup()}) {
        if (!e.isEmpty())
            return e;
    }
    m_rest = std::make_unique<Rest>(*m_db);
    m_functions = std::make_unique<Functions>(*m_db, *m_auth, *m_resolver);
    m_realtime = std::make_unique<Realtime>(*m_db, *m_auth);
    m_commands = std::make_unique<CommandServer>();
    m_control = std::make_unique<Control>(*m_commands, *m_realtime, *m_functions, *m_resolver);
    m_control->setFaults(&m_faults);

    m_realtime->setIdleTimeout(options.realtimeTimeout);
    m_backend->setWebSocketEndpoint(Realtime::path, [this](std::unique_ptr<QWebSocket> socket) {
        m_realtime->accept(std::move(socket));
    });

    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(cert.certificate);
    tls.setPrivateKey(cert.key);
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);

    m_doh = std::make_unique<HttpFront>([this](const HttpRequest& r) {
        if (r.path.startsWith(QLatin1String("/dns-query/")) || r.path == QLatin1String("/dns-query"))
            return m_resolver->handle(r);
        return HttpReply::bytes(404, "Not Found\n", "text/plain");
    });
    m_doh->sslSetup(tls);
    m_doh->setRequestTimeout(options.requestTimeout);
    const quint16 dohPort = m_doh->listen(QHostAddress::LocalHost, nextPort(1));
    const quint16 wsPort = m_commands->listen(tls, nextPort(2));
    m_controlServer = std::make_unique<HttpFront>([this](const HttpRequest& r) {
        if (r.path == QLatin1String("/control/demo/alerts"))
            return seedAlertDemo(*m_db, *m_auth, r);
        return m_control->handle(r);
    });
    m_controlServer->setRequestTimeout(options.requestTimeout);
    const quint16 controlPort = m_controlServer->listen(QHostAddress::LocalHost, nextPort(3));
    if (!dohPort || !wsPort || !controlPort)
        return QStringLiteral("cannot listen on the resolver, command or control port");

    m_values = {
        {QStringLiteral("BACKEND_URL"), backendURL},
        {QStringLiteral("ANON_KEY"), options.anonKey},
        {QStringLiteral("DOH_URL"), QStringLiteral("https://%1:%2/dns-query/").arg(host).arg(dohPort)},
        {QStringLiteral("WS_HOST"), options.webSocketHost},
        {QStringLiteral("WS_ADDRESS"), host},
        {QStringLiteral("WS_PORT"), QString::number(wsPort)},
        {QStringLiteral("CA_FILE"), cert.caFile},
        {QStringLiteral("CONTROL_URL"), QStringLiteral("http://%1:%2").arg(host).arg(controlPort)},
        {QStringLiteral("FAVICON_URL"), backendURL},
        {QStringLiteral("WEB_URL"), backendURL},
        {QStringLiteral("DATA_DIR"), dataDir},
    };
    return {};
}

HttpReply StandIn::routeBackend(const HttpRequest& request)
{
    const QString& path = request.path;
    if (path == QLatin1String("/login"))
        return m_auth->signInPage(request);
    if (path == QLatin1String("/s2/favicons")) {
        const QString domain = request.queryValue(QStringLiteral("domain")).trimmed();
        if (domain.isEmpty())
            return HttpReply::bytes(400, "domain is required\n", "text/plain");
        const int size = request.hasQueryItem(QStringLiteral("sz")) ? request.queryValue(QStringLiteral("sz")).toInt() : 16;
        return HttpReply::bytes(200, faviconPng(domain, size), "image/png");
    }
    m_control->requests().record(request);
    const std::optional<int> fault = m_faults.take(request);
    if (path.startsWith(QLatin1String("/functions/v1/")))
        return m_functions->handle(request, fault);
    if (fault)
        return Faults::reply(*fault);

    const bool auth = path.startsWith(QLatin1String("/auth/v1/"));
    const bool rest = path.startsWith(QLatin1String("/rest/v1/"));
    if (!auth && !rest)
        return HttpReply::json(404, restError(QStringLiteral("404"), QStringLiteral("Not found")));
    QByteArray key = request.header("apikey");
    if (key.isEmpty())
        key = request.queryValue(QStringLiteral("apikey")).toUtf8();
    if (key != m_auth->anonKey())
        return apiKeyError(key);
    if (auth)
        return m_auth->handle(request);

    QString why;
    const auto caller = m_auth->callerFor(request.bearerToken(), &why);
    if (!caller) {
        const bool expired = why == QLatin1String("JWT expired");
        return HttpReply::json(401, restError(expired ? QStringLiteral("PGRST303") : QStringLiteral("PGRST301"), why));
    }
    return m_rest->handle(request, *caller);
}

} // namespace quelmo::standin
