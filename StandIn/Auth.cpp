#include "Auth.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>
#include <QMessageAuthenticationCode>
#include <QSqlQuery>
#include <QUrlQuery>

namespace quelmo::standin {

namespace {

QByteArray sign(const QByteArray& secret, const QByteArray& data)
{
    return base64Url(QMessageAuthenticationCode::hash(data, secret, QCryptographicHash::Sha256));
}

QString hashed(const QByteArray& token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex());
}

QString authTime(const QString& stored) { return QString(stored).replace(QStringLiteral("+00:00"), QStringLiteral("Z")); }

} // namespace

HttpReply authError(int status, const QString& errorCode, const QString& message)
{
    Json body = Json::object();
    body["code"] = status;
    body["error_code"] = sstr(errorCode);
    body["msg"] = sstr(message);
    // The older OAuth-style members too, so either generation of client reads the reason.
    body["error"] = sstr(errorCode);
    body["error_description"] = sstr(message);
    return HttpReply::json(status, body);
}

Auth::Auth(Database& db, QByteArray anonKey, QString issuer, std::chrono::seconds accessTokenLifetime)
    : m_db(db)
    , m_anonKey(std::move(anonKey))
    , m_issuer(std::move(issuer))
    , m_lifetime(accessTokenLifetime)
{
}

QString Auth::setup(const QString& secretFile)
{
    QFile kept(secretFile);
    if (kept.open(QIODevice::ReadOnly))
        m_secret = kept.read(1024).trimmed();
    if (m_secret.size() < 32) {
        m_secret = randomToken(32);
        QSaveFile file(secretFile);
        if (!file.open(QIODevice::WriteOnly))
            return QStringLiteral("cannot write %1: %2").arg(secretFile, file.errorString());
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(m_secret + '\n');
        if (!file.commit())
            return QStringLiteral("cannot write %1: %2").arg(secretFile, file.errorString());
    }

    bool a = false, b = false, c = false;
    m_db.run(QStringLiteral("CREATE TABLE IF NOT EXISTS auth_users (id TEXT PRIMARY KEY, email TEXT, provider TEXT, "
                            "is_anonymous INTEGER, created_at TEXT)"), {}, &a);
    m_db.run(QStringLiteral("CREATE TABLE IF NOT EXISTS auth_sessions (id TEXT PRIMARY KEY, user_id TEXT)"), {}, &b);
    m_db.run(QStringLiteral("CREATE TABLE IF NOT EXISTS auth_refresh_tokens (token_hash TEXT PRIMARY KEY, "
                            "session_id TEXT, user_id TEXT, revoked INTEGER)"), {}, &c);
    return a && b && c ? QString() : QStringLiteral("cannot create the auth tables");
}

std::optional<Auth::AuthUser> Auth::user(const QString& id) const
{
    QSqlQuery q = m_db.run(QStringLiteral("SELECT id, email, provider, is_anonymous, created_at FROM auth_users WHERE id = ?"),
                           {id});
    if (!q.next())
        return std::nullopt;
    return AuthUser{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toInt() != 0,
                    q.value(4).toString()};
}

Auth::AuthUser Auth::createUser(const QString& email, const QString& provider)
{
    AuthUser u{newUuid(), email, provider, provider == QLatin1String("anonymous"), nowTimestamp()};
    m_db.run(QStringLiteral("INSERT INTO auth_users (id, email, provider, is_anonymous, created_at) VALUES (?,?,?,?,?)"),
             {u.id, u.email, u.provider, u.anonymous ? 1 : 0, u.createdAt});
    return u;
}

Json Auth::userJson(const AuthUser& u) const
{
    Json appMetadata = Json::object();
    appMetadata["provider"] = sstr(u.provider);
    appMetadata["providers"] = Json::array({sstr(u.provider)});
    Json out = Json::object();
    out["id"] = sstr(u.id);
    out["aud"] = "authenticated";
    out["role"] = "authenticated";
    out["email"] = sstr(u.email);
    out["phone"] = "";
    out["app_metadata"] = appMetadata;
    out["user_metadata"] = Json::object();
    out["identities"] = Json::array();
    out["created_at"] = sstr(authTime(u.createdAt));
    out["updated_at"] = sstr(authTime(u.createdAt));
    out["is_anonymous"] = u.anonymous;
    return out;
}

QByteArray Auth::issueAccessToken(const QString& authId, const QString& sessionId) const
{
    const auto u = user(authId);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Json header = Json::object();
    header["alg"] = "HS256";
    header["typ"] = "JWT";
    Json claims = Json::object();
    claims["iss"] = sstr(m_issuer);
    claims["sub"] = sstr(authId);
    claims["aud"] = "authenticated";
    claims["exp"] = now + qint64(m_lifetime.count());
    claims["iat"] = now;
    claims["email"] = u ? sstr(u->email) : std::string();
    claims["phone"] = "";
    claims["app_metadata"] = u ? userJson(*u)["app_metadata"] : Json::object();
    claims["user_metadata"] = Json::object();
    claims["role"] = "authenticated";
    claims["aal"] = "aal1";
    claims["session_id"] = sstr(sessionId);
    claims["is_anonymous"] = u ? u->anonymous : false;
    const QByteArray data = base64Url(dumpJson(header)) + '.' + base64Url(dumpJson(claims));
    return data + '.' + sign(m_secret, data);
}

QByteArray Auth::newRefreshToken(const QString& sessionId, const QString& userId)
{
    const QByteArray token = randomToken(24);
    m_db.run(QStringLiteral("INSERT INTO auth_refresh_tokens (token_hash, session_id, user_id, revoked) VALUES (?,?,?,0)"),
             {hashed(token), sessionId, userId});
    return token;
}

Json Auth::sessionJson(const AuthUser& u, const QString& sessionId, const QByteArray& refreshToken) const
{
    Json out = Json::object();
    out["access_token"] = issueAccessToken(u.id, sessionId).toStdString();
    out["token_type"] = "bearer";
    out["expires_in"] = qint64(m_lifetime.count());
    out["expires_at"] = QDateTime::currentSecsSinceEpoch() + qint64(m_lifetime.count());
    out["refresh_token"] = refreshToken.toStdString();
    out["user"] = userJson(u);
    return out;
}

Json Auth::startSession(const AuthUser& u)
{
    const QString sessionId = newUuid();
    m_db.run(QStringLiteral("INSERT INTO auth_sessions (id, user_id) VALUES (?,?)"), {sessionId, u.id});
    return sessionJson(u, sessionId, newRefreshToken(sessionId, u.id));
}

std::optional<Caller> Auth::callerFor(const QByteArray& bearerToken, QString* error) const
{
    if (bearerToken.isEmpty() || bearerToken == m_anonKey)
        return Caller{};
    auto fail = [error](const QString& why) -> std::optional<Caller> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QList<QByteArray> parts = bearerToken.split('.');
    if (parts.size() != 3)
        return fail(QStringLiteral("invalid JWT: token contains an invalid number of segments"));
    const QByteArray expected = sign(m_secret, parts[0] + '.' + parts[1]);
    if (expected.size() != parts[2].size()
        || !std::equal(expected.begin(), expected.end(), parts[2].begin()))
        return fail(QStringLiteral("invalid JWT: signature is invalid"));
    const auto payload = fromBase64Url(parts[1]);
    const auto claims = payload ? parseJson(*payload) : std::nullopt;
    if (!claims || !claims->is_object())
        return fail(QStringLiteral("invalid JWT: malformed claims"));
    const Json exp = claims->value("exp", Json(nullptr));
    if (!exp.is_number() || exp.get<qint64>() <= QDateTime::currentSecsSinceEpoch())
        return fail(QStringLiteral("JWT expired"));
    const QString sub = qstr(claims->value("sub", std::string()));
    const QString sessionId = qstr(claims->value("session_id", std::string()));
    QSqlQuery q = m_db.run(QStringLiteral("SELECT 1 FROM auth_sessions WHERE id = ? AND user_id = ?"), {sessionId, sub});
    if (!q.next())
        return fail(QStringLiteral("invalid JWT: session ended"));
    return Caller{sub};
}

void Auth::deleteUser(const QString& authId)
{
    m_db.run(QStringLiteral("DELETE FROM auth_refresh_tokens WHERE user_id = ?"), {authId});
    m_db.run(QStringLiteral("DELETE FROM auth_sessions WHERE user_id = ?"), {authId});
    m_db.run(QStringLiteral("DELETE FROM auth_users WHERE id = ?"), {authId});
}

HttpReply Auth::handle(const HttpRequest& request)
{
    const QString route = request.path.mid(QStringLiteral("/auth/v1").size());
    if (route == QLatin1String("/signup") && request.method == "POST")
        return signUp(request);
    if (route == QLatin1String("/token") && request.method == "POST")
        return token(request);
    if (route == QLatin1String("/user") && request.method == "GET")
        return currentUser(request);
    if (route == QLatin1String("/logout") && request.method == "POST")
        return logout(request);
    return authError(404, QStringLiteral("not_found"), QStringLiteral("Not found"));
}

HttpReply Auth::signUp(const HttpRequest& request)
{
    const auto body = request.body.trimmed().isEmpty() ? std::optional<Json>(Json::object()) : parseJson(request.body);
    if (!body || !body->is_object())
        return authError(400, QStringLiteral("bad_json"), QStringLiteral("Could not parse request body as JSON"));
    if (!body->value("email", std::string()).empty() || !body->value("phone", std::string()).empty())
        return authError(422, QStringLiteral("email_provider_disabled"),
                         QStringLiteral("Only anonymous sign-ups are enabled"));
    return HttpReply::json(200, startSession(createUser({}, QStringLiteral("anonymous"))));
}

HttpReply Auth::token(const HttpRequest& request)
{
    if (request.queryValue(QStringLiteral("grant_type")) != QLatin1String("refresh_token"))
        return authError(400, QStringLiteral("unsupported_grant_type"), QStringLiteral("Unsupported grant type"));
    const auto body = parseJson(request.body);
    const std::string token = body && body->is_object() ? body->value("refresh_token", std::string()) : std::string();
    if (token.empty())
        return authError(400, QStringLiteral("validation_failed"), QStringLiteral("Refresh Token Not Found"));
    QSqlQuery q = m_db.run(QStringLiteral("SELECT session_id, user_id, revoked FROM auth_refresh_tokens WHERE token_hash = ?"),
                           {hashed(QByteArray::fromStdString(token))});
    if (!q.next())
        return authError(400, QStringLiteral("refresh_token_not_found"),
                         QStringLiteral("Invalid Refresh Token: Refresh Token Not Found"));
    const QString sessionId = q.value(0).toString();
    const QString userId = q.value(1).toString();
    if (q.value(2).toInt() != 0)
        return authError(400, QStringLiteral("refresh_token_already_used"),
                         QStringLiteral("Invalid Refresh Token: Already Used"));
    const auto u = user(userId);
    QSqlQuery live = m_db.run(QStringLiteral("SELECT 1 FROM auth_sessions WHERE id = ?"), {sessionId});
    if (!u || !live.next())
        return authError(400, QStringLiteral("session_not_found"), QStringLiteral("Invalid Refresh Token: Session Expired"));
    m_db.run(QStringLiteral("UPDATE auth_refresh_tokens SET revoked = 1 WHERE token_hash = ?"),
             {hashed(QByteArray::fromStdString(token))});
    return HttpReply::json(200, sessionJson(*u, sessionId, newRefreshToken(sessionId, userId)));
}

HttpReply Auth::currentUser(const HttpRequest& request)
{
    QString why;
    const auto caller = request.bearerToken().isEmpty() ? std::nullopt : callerFor(request.bearerToken(), &why);
    if (!caller || caller->isAnonymous())
        return authError(401, QStringLiteral("bad_jwt"), why.isEmpty() ? QStringLiteral("invalid JWT") : why);
    const auto u = user(caller->authId);
    if (!u)
        return authError(404, QStringLiteral("user_not_found"), QStringLiteral("User not found"));
    return HttpReply::json(200, userJson(*u));
}

HttpReply Auth::logout(const HttpRequest& request)
{
    QString why;
    const auto caller = callerFor(request.bearerToken(), &why);
    if (!caller || caller->isAnonymous())
        return authError(401, QStringLiteral("bad_jwt"), why.isEmpty() ? QStringLiteral("invalid JWT") : why);
    const QString scope = request.queryValue(QStringLiteral("scope"));
    const auto claims = parseJson(fromBase64Url(request.bearerToken().split('.').value(1)).value_or(QByteArray()));
    const QString sessionId = claims ? qstr(claims->value("session_id", std::string())) : QString();
    if (scope == QLatin1String("global")) {
        m_db.run(QStringLiteral("UPDATE auth_refresh_tokens SET revoked = 1 WHERE user_id = ?"), {caller->authId});
        m_db.run(QStringLiteral("DELETE FROM auth_sessions WHERE user_id = ?"), {caller->authId});
    } else if (scope == QLatin1String("others")) {
        m_db.run(QStringLiteral("UPDATE auth_refresh_tokens SET revoked = 1 WHERE user_id = ? AND session_id <> ?"),
                 {caller->authId, sessionId});
        m_db.run(QStringLiteral("DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?"), {caller->authId, sessionId});
    } else {
        m_db.run(QStringLiteral("UPDATE auth_refresh_tokens SET revoked = 1 WHERE session_id = ?"), {sessionId});
        m_db.run(QStringLiteral("DELETE FROM auth_sessions WHERE id = ?"), {sessionId});
    }
    return HttpReply::empty(204);
}

HttpReply Auth::signInPage(const HttpRequest& request)
{
    const QString provider = request.queryValue(QStringLiteral("provider"));
    if (provider != QLatin1String("google") && provider != QLatin1String("apple"))
        return HttpReply::bytes(400, "Unknown sign-in provider\n", "text/plain; charset=utf-8");
    QString email = request.queryValue(QStringLiteral("email")).trimmed().toLower();
    if (email.isEmpty())
        email = provider + QStringLiteral(".user@quelmo.test");
    QSqlQuery q = m_db.run(QStringLiteral("SELECT id FROM auth_users WHERE email = ? AND provider = ?"), {email, provider});
    const AuthUser u = q.next() ? *user(q.value(0).toString()) : createUser(email, provider);
    const Json session = startSession(u);

    QUrlQuery query;
    query.addQueryItem(QStringLiteral("access_token"), qstr(session["access_token"].get<std::string>()));
    query.addQueryItem(QStringLiteral("refresh_token"), qstr(session["refresh_token"].get<std::string>()));
    if (request.hasQueryItem(QStringLiteral("state")))
        query.addQueryItem(QStringLiteral("state"),
                           QString::fromLatin1(QUrl::toPercentEncoding(request.queryValue(QStringLiteral("state")))));
    QUrl target(QStringLiteral("quelmo-mac://auth-callback"));
    target.setQuery(query);
    HttpReply reply = HttpReply::bytes(302, "Redirecting\n", "text/plain; charset=utf-8");
    reply.headers.append({"Location", target.toEncoded()});
    return reply;
}

} // namespace quelmo::standin
