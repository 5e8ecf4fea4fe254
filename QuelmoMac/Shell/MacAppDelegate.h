#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoroTask>

namespace quelmo {

class BackendClient;
class SharedDefaults;
class ApplicationService;
class UserNotifications;

// The application delegate's services: display fonts at launch, URL events (the browser
// sign-in's callback), notification permission and the push-token bookkeeping.
class MacAppDelegate : public QObject {
    Q_OBJECT
public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        UserNotifications* notifications = nullptr;
    };
    static Services processServices();

    explicit MacAppDelegate(Services services, QObject* parent = nullptr);

    // Registers the display fonts and takes the URLs launchers send over the session bus.
    void applicationDidFinishLaunching(ApplicationService* service);

    // Sends "quelmo-mac://auth-callback" URLs to the browser sign-in; there is no other
    // URL this application handles, so every other one is dropped.
    void routeURL(const QUrl& url);

    // Asks for permission to notify and, when granted, registers for remote notifications.
    QCoro::Task<> requestNotificationPermission();

    // Whether the application has a tray item: the sign-in notification points there, else to
    // the window.
    void setTrayAvailable(bool available) { m_trayAvailable = available; }
    // What the sign-in notification tells the person to do next.
    QString continueHint() const;

    static QString deviceTokenHex(const QByteArray& token);
    void didRegisterForRemoteNotifications(const QByteArray& token);
    void didFailToRegisterForRemoteNotifications(const QString& error);

signals:
    // A sign-in callback was taken and its task ran to its end.
    void signInCallbackHandled(bool signedIn);

private:
    QCoro::Task<> handleAuthCallbackURL(QUrl url);

    Services m_services;
    bool m_trayAvailable = false;
};

} // namespace quelmo
