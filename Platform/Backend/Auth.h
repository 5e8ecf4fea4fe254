#pragma once

#include "Transport.h"

#include <QDateTime>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace quelmo {

struct AuthUser {
    QString id;                             // the auth user id (UUID text as the server gives it)
    QString email;                          // empty when none
    bool isAnonymous = false;
    nlohmann::ordered_json appMetadata = nlohmann::ordered_json::object();  // e.g. "provider"
    nlohmann::ordered_json userMetadata = nlohmann::ordered_json::object();

    static std::optional<AuthUser> fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;
};

struct Session {
    QString accessToken;
    QString refreshToken;
    QString tokenType = QStringLiteral("bearer");
    qint64 expiresAt = 0;                   // seconds since the epoch
    AuthUser user;

    // Expired, or close enough to it that a request sent now could arrive too late.
    bool isExpired(qint64 nowSeconds) const;

    // The server's token reply (access_token, refresh_token, expires_at or expires_in, user).
    static std::optional<Session> fromTokenReply(const nlohmann::ordered_json& json, qint64 nowSeconds);
    // The stored form.
    static std::optional<Session> fromJson(const nlohmann::ordered_json& json);
    nlohmann::ordered_json toJson() const;
};

template<typename T>
struct AuthResult {
    std::optional<T> value;
    QString error;                          // empty on success
    int status = 0;
    bool ok() const { return value.has_value(); }
};

// The expiry ("exp") of a JSON Web Token, or none when it carries none or is no token.
std::optional<qint64> jwtExpiry(const QString& token);

// Sessions of the backend's auth service. The session is kept in the keychain (never in shared
// settings), read back at first use, refreshed when it has expired and shortly before it
// expires. Safe to call from any thread that runs an event loop.
class AuthClient : public QObject {
    Q_OBJECT
public:
    AuthClient(const Transport& transport, QString keychainService, QString keychainAccount,
               QObject* parent = nullptr);

    static constexpr qint64 expiryMarginSeconds = 30;

    // The current session, refreshed first when it has expired; fails when nobody is signed in
    // or the session cannot be renewed.
    QCoro::Task<AuthResult<Session>> session();
    QCoro::Task<AuthResult<Session>> setSession(QString accessToken, QString refreshToken);
    QCoro::Task<AuthResult<Session>> signInAnonymously();
    QCoro::Task<AuthResult<Session>> refreshSession();
    // Ends every session of the user (global scope), then forgets the local one. "" on success.
    QCoro::Task<QString> signOut();
    // The current session's access token (refreshed when needed).
    QCoro::Task<AuthResult<QString>> accessToken();

    // What is held now, without asking anyone (none before the stored session is read).
    std::optional<Session> currentSession() const;
    std::optional<AuthUser> currentUser() const;

    // Tests move the clock.
    void setClock(std::function<qint64()> nowSeconds);

signals:
    // Signed in, refreshed (a new access token) or signed out.
    void sessionChanged();
    // A renewal ended (either way); those waiting on it look again.
    void refreshFinished();

private:
    qint64 now() const;
    QCoro::Task<AuthResult<Session>> currentSession(bool forceRefresh);
    QCoro::Task<> loadStoredSession();
    QCoro::Task<AuthResult<Session>> adopt(const HttpResponse& response);
    QCoro::Task<AuthResult<Session>> refreshWith(QString refreshToken);
    QCoro::Task<> store(std::optional<Session> session);
    void scheduleRefresh();

    const Transport& m_transport;
    const QString m_keychainService;
    const QString m_keychainAccount;
    mutable QMutex m_mutex;
    std::optional<Session> m_session;
    bool m_loaded = false;
    std::function<qint64()> m_clock;
    QTimer m_refreshTimer;
    QSet<QString> m_refreshing;   // refresh tokens being spent now (this object's thread only)
};

} // namespace quelmo
