#include "BackendClient.h"

#include "Logger.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <mutex>

namespace quelmo {

BackendClient& BackendClient::shared()
{
    static BackendClient* client = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
        const Settings& settings = Settings::current();
        if (const QString config = qEnvironmentVariable("QUELMO_CONFIG"); !config.isEmpty()) {
            if (const QString caFile = ConfigFile::read(config).values.value(QStringLiteral("caFile")); !caFile.isEmpty())
                HttpSession::addTrustedCaFile(caFile);
        }
        client = new BackendClient(settings.backendURL, settings.anonKey);
        if (QCoreApplication* app = QCoreApplication::instance(); app && client->thread() != app->thread())
            client->moveToThread(app->thread());
    });
    return *client;
}

BackendClient::BackendClient(QString backendURL, QString anonKey, QString keychainAccount, QObject* parent)
    : QObject(parent)
    , m_transport(std::move(backendURL), std::move(anonKey))
{
    const QUrl url(m_transport.backendURL());
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        Logger(QStringLiteral("com.quelmo.mac"), QStringLiteral("backend"))
            .fault(QStringLiteral("The backend URL is not an absolute URL: %1").arg(m_transport.backendURL()));
    if (keychainAccount.isEmpty())
        keychainAccount = m_transport.backendURL();
    m_auth = new AuthClient(m_transport, QString::fromLatin1(keychainService), keychainAccount, this);
    m_realtime = new RealtimeClient(m_transport.backendURL(), m_transport.anonKey(), this);
    // Realtime carries the session's token; a new one is pushed to every joined channel.
    connect(m_auth, &AuthClient::sessionChanged, m_realtime, [this] {
        const auto session = m_auth->currentSession();
        m_realtime->setAccessToken(session ? session->accessToken : QString());
    });
}

BackendClient::~BackendClient() = default;

QCoro::Task<QString> BackendClient::bearerToken()
{
    const AuthResult<Session> session = co_await m_auth->session();
    if (session.ok())
        co_return session.value->accessToken;
    // A session that could not be renewed still goes out: the server's refusal says why.
    const auto held = m_auth->currentSession();
    co_return held ? held->accessToken : QString();
}

QCoro::Task<BackendResult> BackendClient::send(BackendClient* client, QueryBuilder::Request request, bool single,
                                               bool maybeSingle)
{
    QPointer<BackendClient> self(client);
    if (!self)
        co_return BackendResult::failure(QStringLiteral("The backend client is gone."));
    const QString token = co_await client->bearerToken();
    if (!self)
        co_return BackendResult::failure(QStringLiteral("The backend client is gone."));
    auto withToken = [client, &request](const QString& bearer) {
        QNetworkRequest networkRequest = client->m_transport.request(request.pathAndQuery, bearer);
        for (const auto& [name, value] : request.headers)
            networkRequest.setRawHeader(name, value);
        return networkRequest;
    };
    const QNetworkRequest first = withToken(token);
    HttpResponse response = co_await Transport::http().send(first, request.verb, request.body);
    // A refused token (the session was ended elsewhere, or it expired early) is renewed once and
    // the request sent again; a refused renewal ends the session, which the client announces.
    if (response.status == 401 && self && !token.isEmpty() && client->m_auth->currentSession()) {
        const AuthResult<Session> renewed = co_await client->m_auth->refreshSession();
        if (!self)
            co_return BackendResult::failure(QStringLiteral("The backend client is gone."));
        if (renewed.ok()) {
            const QNetworkRequest again = withToken(renewed.value->accessToken);
            response = co_await Transport::http().send(again, request.verb, request.body);
        }
    }
    co_return applyCardinality(BackendResult::fromResponse(response), single, maybeSingle);
}

} // namespace quelmo
