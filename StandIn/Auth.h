#pragma once

#include "Access.h"
#include "HttpFront.h"

#include <chrono>

namespace quelmo::standin {

// The auth service: anonymous sign-up, refresh-token grant (rotating tokens), the current user,
// global sign-out, and the web sign-in page that hands tokens to the app's URL scheme. Access
// tokens are HS256 JWTs signed with a secret kept in `secretFile` (made on first start, readable
// by its owner only), so signed-in sessions live on across restarts on the same data.
class Auth {
public:
    Auth(Database& db, QByteArray anonKey, QString issuer, std::chrono::seconds accessTokenLifetime);

    QString setup(const QString& secretFile); // "" or the error

    // /auth/v1/...
    HttpReply handle(const HttpRequest& request);
    // GET /login?provider=google|apple[&state=...][&email=...]
    HttpReply signInPage(const HttpRequest& request);

    // The caller a bearer token stands for: anonymous for none or the anon key, the auth user
    // for a valid access token of a live session, nothing for anything else.
    std::optional<Caller> callerFor(const QByteArray& bearerToken, QString* error = nullptr) const;

    // Removes a sign-in account with every session and refresh token it had.
    void deleteUser(const QString& authId);

    // Test hook of the control API: a signed access token for a new session of `authId`.
    QByteArray issueAccessToken(const QString& authId, const QString& sessionId) const;

    const QByteArray& anonKey() const { return m_anonKey; }

private:
    struct AuthUser {
        QString id;
        QString email;
        QString provider;
        bool anonymous = true;
        QString createdAt;
    };
    std::optional<AuthUser> user(const QString& id) const;
    AuthUser createUser(const QString& email, const QString& provider);
    Json userJson(const AuthUser& user) const;
    // A new session with a fresh refresh token; returns the token reply.
    Json startSession(const AuthUser& user);
    Json sessionJson(const AuthUser& user, const QString& sessionId, const QByteArray& refreshToken) const;
    QByteArray newRefreshToken(const QString& sessionId, const QString& userId);

    HttpReply signUp(const HttpRequest& request);
    HttpReply token(const HttpRequest& request);
    HttpReply currentUser(const HttpRequest& request);
    HttpReply logout(const HttpRequest& request);

    Database& m_db;
    QByteArray m_anonKey;
    QString m_issuer;
    std::chrono::seconds m_lifetime;
    QByteArray m_secret;
};

HttpReply authError(int status, const QString& errorCode, const QString& message);

} // namespace quelmo::standin
