#include "Auth.h"

#include "BackendResult.h"
#include "Keychain.h"
#include "Logger.h"

#include <QCoroSignal>
#include <QCoroTask>
#include <QPointer>
#include <QThread>

namespace quelmo {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac"), QStringLiteral("auth"));
    return logger;
}

QString noSessionText()
{
    return QStringLiteral("Nobody is signed in.");
}

template<typename T>
AuthResult<T> authFailure(QString error, int status = 0)
{
    AuthResult<T> result;
    result.error = std::move(error);
    result.status = status;
    return result;
}

// A refused refresh token (or access token) means the session is over; anything else (no
// reply, a server fault) may pass, so the session is kept.
bool endsSession(int status)
{
    return status == 400 || status == 401 || status == 403 || status == 404;
}

} // namespace

std::optional<qint64> jwtExpiry(const QString& token)
{
    const QStringList parts = token.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return std::nullopt;
    const auto decoded = QByteArray::fromBase64Encoding(parts[1].toLatin1(),
                                                       QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    if (!decoded)
        return std::nullopt;
    const auto claims = parseJson(*decoded);
    if (!claims || !claims->is_object() || !claims->contains("exp") || !(*claims)["exp"].is_number())
        return std::nullopt;
    return (*claims)["exp"].get<qint64>();
}

std::optional<AuthUser> AuthUser::fromJson(const json& object)
{
    if (!object.is_object() || !object.contains("id") || !object["id"].is_string())
        return std::nullopt;
    AuthUser user;
    user.id = toQString(object["id"]);
    user.email = toQString(object.value("email", json()));
    user.isAnonymous = object.value("is_anonymous", json()).is_boolean() && object["is_anonymous"].get<bool>();
    if (object.contains("app_metadata") && object["app_metadata"].is_object())
        user.appMetadata = object["app_metadata"];
    if (object.contains("user_metadata") && object["user_metadata"].is_object())
        user.userMetadata = object["user_metadata"];
    return user;
}

json AuthUser::toJson() const
{
    json object = json::object();
    object["id"] = id.toStdString();
    if (!email.isEmpty())
        object["email"] = email.toStdString();
    object["is_anonymous"] = isAnonymous;
    object["app_metadata"] = appMetadata;
    object["user_metadata"] = userMetadata;
    return object;
}

bool Session::isExpired(qint64 nowSeconds) const
{
    return expiresAt - AuthClient::expiryMarginSeconds <= nowSeconds;
}

std::optional<Session> Session::fromTokenReply(const json& reply, qint64 nowSeconds)
{
    if (!reply.is_object())
        return std::nullopt;
    Session session;
    session.accessToken = toQString(reply.value("access_token", json()));
    session.refreshToken = toQString(reply.value("refresh_token", json()));
    if (session.accessToken.isEmpty() || session.refreshToken.isEmpty())
        return std::nullopt;
    if (const QString type = toQString(reply.value("token_type", json())); !type.isEmpty())
        session.tokenType = type;
    if (reply.value("expires_at", json()).is_number())
        session.expiresAt = reply["expires_at"].get<qint64>();
    else if (reply.value("expires_in", json()).is_number())
        session.expiresAt = nowSeconds + reply["expires_in"].get<qint64>();
    else
        session.expiresAt = jwtExpiry(session.accessToken).value_or(nowSeconds);
    const auto user = AuthUser::fromJson(reply.value("user", json()));
    if (!user)
        return std::nullopt;
    session.user = *user;
    return session;
}

std::optional<Session> Session::fromJson(const json& stored)
{
    if (!stored.is_object() || !stored.value("expires_at", json()).is_number())
        return std::nullopt;
    return fromTokenReply(stored, 0);
}

json Session::toJson() const
{
    return json{{"access_token", accessToken.toStdString()},
                {"token_type", tokenType.toStdString()},
                {"expires_at", expiresAt},
                {"refresh_token", refreshToken.toStdString()},
                {"user", user.toJson()}};
}

AuthClient::AuthClient(const Transport& transport, QString keychainService, QString keychainAccount, QObject* parent)
    : QObject(parent)
    , m_transport(transport)
    , m_keychainService(std::move(keychainService))
    , m_keychainAccount(std::move(keychainAccount))
{
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
        QCoro::connect(refreshSession(), this, [](const AuthResult<Session>&) {});
    });
}

void AuthClient::setClock(std::function<qint64()> nowSeconds)
{
    QMutexLocker lock(&m_mutex);
    m_clock = std::move(nowSeconds);
}

qint64 AuthClient::now() const
{
    QMutexLocker lock(&m_mutex);
    return m_clock ? m_clock() : QDateTime::currentSecsSinceEpoch();
}

std::optional<Session> AuthClient::currentSession() const
{
    QMutexLocker lock(&m_mutex);
    return m_session;
}

std::optional<AuthUser> AuthClient::currentUser() const
{
    QMutexLocker lock(&m_mutex);
    if (!m_session)
        return std::nullopt;
    return m_session->user;
}

QCoro::Task<> AuthClient::loadStoredSession()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_loaded)
            co_return;
    }
    QPointer<AuthClient> self(this);
    const auto stored = co_await Keychain::instance().read(m_keychainService, m_keychainAccount);
    if (!self)
        co_return;
    bool changed = false;
    {
        QMutexLocker lock(&m_mutex);
        if (!m_loaded) {
            m_loaded = true;
            // A sign-in that finished while the keychain was read wins over the stored session.
            if (!m_session && stored) {
                if (const auto parsed = parseJson(*stored))
                    m_session = Session::fromJson(*parsed);
                changed = m_session.has_value();
            }
        }
    }
    if (changed) {
        scheduleRefresh();
        emit sessionChanged();
    }
}

QCoro::Task<> AuthClient::store(std::optional<Session> session)
{
    {
        QMutexLocker lock(&m_mutex);
        m_session = session;
        m_loaded = true;
    }
    scheduleRefresh();
    emit sessionChanged();
    // Only copies are used past this point: the keychain outlives this object.
    const QString service = m_keychainService;
    const QString account = m_keychainAccount;
    bool saved = false;
    if (session)
        saved = co_await Keychain::instance().save(service, account, toBytes(session->toJson()));
    else
        saved = co_await Keychain::instance().remove(service, account);
    if (!saved)
        log().error(QStringLiteral("The session could not be stored in the keychain"));
}

void AuthClient::scheduleRefresh()
{
    const auto session = currentSession();
    const qint64 nowSeconds = now();
    // Refresh a minute before expiry (sooner for short-lived tokens), in this object's thread.
    QMetaObject::invokeMethod(this, [this, session, nowSeconds] {
        if (!session) {
            m_refreshTimer.stop();
            return;
        }
        const qint64 lifetime = session->expiresAt - nowSeconds;
        const qint64 lead = std::min<qint64>(60, std::max<qint64>(lifetime / 2, 0));
        const qint64 wait = std::max<qint64>(lifetime - lead, 1);
        m_refreshTimer.start(std::chrono::seconds(std::min<qint64>(wait, 24 * 3600)));
    });
}

QCoro::Task<AuthResult<Session>> AuthClient::adopt(const HttpResponse& response)
{
    if (!response.isSuccess())
        co_return authFailure<Session>(backendErrorMessage(response), response.status);
    const auto reply = parseJson(response.body);
    const auto session = reply ? Session::fromTokenReply(*reply, now()) : std::nullopt;
    if (!session)
        co_return authFailure<Session>(QStringLiteral("The sign-in reply could not be read."), response.status);
    co_await store(session);
    co_return AuthResult<Session>{session, {}, response.status};
}

QCoro::Task<AuthResult<Session>> AuthClient::session()
{
    return currentSession(false);
}

QCoro::Task<AuthResult<Session>> AuthClient::currentSession(bool forceRefresh)
{
    QPointer<AuthClient> self(this);
    co_await loadStoredSession();
    if (!self)
        co_return authFailure<Session>(noSessionText());
    const auto current = currentSession();
    if (!current)
        co_return authFailure<Session>(noSessionText());
    if (!forceRefresh && !current->isExpired(now()))
        co_return AuthResult<Session>{current, {}, 0};
    co_return co_await refreshWith(current->refreshToken);
}

QCoro::Task<AuthResult<QString>> AuthClient::accessToken()
{
    const AuthResult<Session> current = co_await session();
    if (!current.ok())
        co_return authFailure<QString>(current.error, current.status);
    co_return AuthResult<QString>{current.value->accessToken, {}, 0};
}

QCoro::Task<AuthResult<Session>> AuthClient::refreshSession()
{
    return currentSession(true);
}

QCoro::Task<AuthResult<Session>> AuthClient::refreshWith(QString refreshToken)
{
    QPointer<AuthClient> self(this);
    // A refresh token is good for one renewal: callers that find the same expired session
    // while it is being renewed wait for that renewal instead of spending the token again.
    const bool ownThread = QThread::currentThread() == thread();
    if (ownThread) {
        while (m_refreshing.contains(refreshToken)) {
            const auto finished = co_await qCoro(this, &AuthClient::refreshFinished, 60s);
            if (!self)
                co_return authFailure<Session>(noSessionText());
            if (!finished)
                break;
        }
        const auto current = currentSession();
        if (!current)
            co_return authFailure<Session>(noSessionText());
        if (current->refreshToken != refreshToken)
            co_return AuthResult<Session>{current, {}, 0};
        m_refreshing.insert(refreshToken);
    }

    QNetworkRequest request = m_transport.request("/auth/v1/token?grant_type=refresh_token");
    request.setRawHeader("Content-Type", "application/json");
    const json body{{"refresh_token", refreshToken.toStdString()}};
    const HttpResponse response = co_await Transport::http().post(request, toBytes(body));
    if (!self)
        co_return authFailure<Session>(noSessionText());
    if (!response.isSuccess() && endsSession(response.status)) {
        // Only forget the session the refused token belonged to; another sign-in may have
        // replaced it meanwhile.
        const auto current = currentSession();
        if (current && current->refreshToken == refreshToken)
            co_await store(std::nullopt);
        log().notice(QStringLiteral("The session could not be renewed: %1").arg(backendErrorMessage(response)));
    }
    AuthResult<Session> result = co_await adopt(response);
    if (self && ownThread) {
        m_refreshing.remove(refreshToken);
        emit refreshFinished();
    }
    co_return result;
}

QCoro::Task<AuthResult<Session>> AuthClient::setSession(QString accessToken, QString refreshToken)
{
    QPointer<AuthClient> self(this);
    const auto expiry = jwtExpiry(accessToken);
    if (!expiry || *expiry - expiryMarginSeconds <= now())
        co_return co_await refreshWith(refreshToken);

    const HttpResponse response = co_await Transport::http().get(m_transport.request("/auth/v1/user", accessToken));
    if (!self)
        co_return authFailure<Session>(noSessionText());
    if (!response.isSuccess())
        co_return authFailure<Session>(backendErrorMessage(response), response.status);
    const auto reply = parseJson(response.body);
    const auto user = reply ? AuthUser::fromJson(*reply) : std::nullopt;
    if (!user)
        co_return authFailure<Session>(QStringLiteral("The user reply could not be read."), response.status);
    Session session;
    session.accessToken = accessToken;
    session.refreshToken = refreshToken;
    session.expiresAt = *expiry;
    session.user = *user;
    co_await store(session);
    co_return AuthResult<Session>{session, {}, response.status};
}

QCoro::Task<AuthResult<Session>> AuthClient::signInAnonymously()
{
    QPointer<AuthClient> self(this);
    QNetworkRequest request = m_transport.request("/auth/v1/signup");
    request.setRawHeader("Content-Type", "application/json");
    const HttpResponse response = co_await Transport::http().post(request, "{}");
    if (!self)
        co_return authFailure<Session>(noSessionText());
    co_return co_await adopt(response);
}

QCoro::Task<QString> AuthClient::signOut()
{
    QPointer<AuthClient> self(this);
    co_await loadStoredSession();
    if (!self || !currentSession())
        co_return QString();
    const AuthResult<QString> token = co_await accessToken();
    if (!self)
        co_return QString();
    if (token.ok()) {
        QNetworkRequest request = m_transport.request("/auth/v1/logout?scope=global", *token.value);
        const HttpResponse response = co_await Transport::http().post(request, {});
        if (!self)
            co_return QString();
        if (!response.isSuccess() && !endsSession(response.status))
            co_return backendErrorMessage(response);
    } else if (!endsSession(token.status) && currentSession()) {
        // The session could not be renewed for want of a connection: it is still alive.
        co_return token.error;
    }
    co_await store(std::nullopt);
    co_return QString();
}

} // namespace quelmo
