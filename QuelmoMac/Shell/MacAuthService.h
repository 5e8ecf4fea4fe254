#pragma once

#include <Settings.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>

class QJSEngine;
class QQmlEngine;

namespace quelmo {

class BackendClient;
class ContentFilterManager;
class DNSProxyManager;
class SharedDefaults;
class SystemExtensionActivator;

// The application's one session service: whether a backend session exists, whether this machine
// finished protection setup, and whether the launch-time check still runs. Restores the session,
// signs in from the browser or as a guest, restores this machine's device registration and signs
// out. Operations that can fail return the error text; empty means success.
class MacAuthService : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(QString currentUserId READ currentUserIdText NOTIFY currentUserIdChanged)
    Q_PROPERTY(bool onboardingComplete READ onboardingComplete WRITE setOnboardingComplete NOTIFY
                   onboardingCompleteChanged)
    Q_PROPERTY(bool isGuest READ isGuest NOTIFY isGuestChanged)
    Q_PROPERTY(bool isBrowserSignInPending READ isBrowserSignInPending NOTIFY browserSignInPendingChanged)
    // The pending sign-in page's address when no browser could be opened for it, for the person
    // to open by hand; empty otherwise.
    Q_PROPERTY(QString manualSignInAddress READ manualSignInAddress NOTIFY manualSignInAddressChanged)
    // Why the last session ended without the user signing out (the backend refused it); cleared
    // by the next sign-in.
    Q_PROPERTY(QString sessionEndedMessage READ sessionEndedMessage NOTIFY sessionEndedMessageChanged)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        DNSProxyManager* proxy = nullptr;
        ContentFilterManager* filter = nullptr;
        SystemExtensionActivator* activator = nullptr;
        Settings settings;
        // The name people know this machine by; empty when the system gives none.
        std::function<QString()> hostName;
        // Opens a page in the browser; calls `failed` (while the context lives) when it cannot.
        std::function<void(const QUrl& url, QObject* context, std::function<void()> failed)> openUrl;
    };
    // The process's shared services and settings.
    static Services processServices();

    explicit MacAuthService(Services services, QObject* parent = nullptr);
    ~MacAuthService() override;

    // The process-wide reference to the application's session service; the launch sets it and
    // the URL hand-off reads it. Holds nothing once that service is gone.
    static MacAuthService* current();
    static void setCurrent(MacAuthService* service);
    static MacAuthService* create(QQmlEngine*, QJSEngine*);

    bool isAuthenticated() const { return m_isAuthenticated; }
    bool isLoading() const { return m_isLoading; }
    std::optional<QUuid> currentUserID() const { return m_currentUserID; }
    QString currentUserIdText() const;
    bool onboardingComplete() const { return m_onboardingComplete; }
    void setOnboardingComplete(bool complete);
    bool isGuest() const { return m_isGuest; }
    QString sessionEndedMessage() const { return m_sessionEndedMessage; }

    // Launch: restores a stored session; never fails.
    QCoro::Task<> checkSession();
    // Stores the id of the user's `users` row under "user_id"; never fails.
    QCoro::Task<> resolveUserTableID(QUuid authUserId);

    // The web sign-in page for `provider` ("google" or "apple"), carrying a fresh random state
    // that the callback must bring back. Opening it makes that sign-in the pending one.
    Q_INVOKABLE QUrl beginBrowserSignIn(const QString& provider);
    Q_INVOKABLE void cancelBrowserSignIn();
    bool isBrowserSignInPending() const { return !m_pendingState.isEmpty(); }
    // Begins a browser sign-in and opens its page in the browser. False when the page's address
    // is not usable, and nothing was opened.
    Q_INVOKABLE bool openBrowserSignIn(const QString& provider);
    QString manualSignInAddress() const { return m_manualSignInAddress; }
    // Accepts a callback's state once: only while a sign-in is pending and only when it matches.
    bool claimBrowserSignIn(const QString& state);

    // Sets the session from a browser callback's tokens.
    QCoro::Task<QString> handleAuthCallback(QString accessToken, QString refreshToken);
    // The same for a callback that a screen waits for: a failure also arrives in
    // `operationFailed` ("handleAuthCallback"), so the waiting screen can say so.
    QCoro::Task<QString> completeBrowserSignIn(QString accessToken, QString refreshToken);
    QCoro::Task<QString> signInAsGuest();
    // Finds this machine's `devices` row again and adopts it; never fails.
    QCoro::Task<> restoreDeviceRegistration();
    QCoro::Task<QString> signOut();
    // Tells the backend this device's protection was stopped by the user; never fails.
    QCoro::Task<> sendDyingBreath(QString deviceId);

    // For screens: start the operation without waiting; the error, if any, arrives in
    // `operationFailed`.
    Q_INVOKABLE void startGuestSignIn();
    Q_INVOKABLE void startSignOut();

signals:
    void isAuthenticatedChanged();
    void isLoadingChanged();
    void currentUserIdChanged();
    void onboardingCompleteChanged();
    void isGuestChanged();
    void browserSignInPendingChanged();
    void manualSignInAddressChanged();
    void sessionEndedMessageChanged();
    void operationFailed(const QString& operation, const QString& error);
    // The session ended: services holding a user's data drop it.
    void signedOut();

private:
    // The backend refused the session (revoked elsewhere, renewal refused): signs out on this
    // machine only. The identifiers go as at sign-out; protection stays as it is and no report
    // is sent, since nobody chose to stop it.
    void endSessionLocally();
    void onSessionChanged();
    void setSessionEndedMessage(QString message);
    void setAuthenticated(bool value);
    void setLoading(bool value);
    void setCurrentUserID(std::optional<QUuid> id);
    void setGuest(bool value);
    void setPendingState(QString state);
    void setManualSignInAddress(QString address);
    // Stores the signed-in person's `users` row (`row`, keyed by "auth_id") and publishes the
    // session. False when the service went away meanwhile.
    QCoro::Task<bool> startSignedIn(QUuid authUserId, nlohmann::ordered_json row, bool guest);

    Services m_services;
    bool m_isAuthenticated = false;
    bool m_isLoading = true;
    std::optional<QUuid> m_currentUserID;
    bool m_onboardingComplete = false;
    bool m_isGuest = false;
    QString m_pendingState;
    QString m_manualSignInAddress;
    QString m_sessionEndedMessage;
    bool m_signingOut = false;
};

} // namespace quelmo
