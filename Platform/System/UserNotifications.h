#pragma once

#include <QCoroTask>
#include <QHash>
#include <QObject>
#include <QString>

namespace quelmo {

// Notifications shown to the person at the desktop, through the session's notification server
// (org.freedesktop.Notifications). There is no push service on Linux: registering for remote
// notifications always reports failure.
class UserNotifications : public QObject {
    Q_OBJECT
public:
    struct Notification {
        QString identifier; // a later notification with the same identifier replaces it
        QString title;
        QString body;
        bool sound = true; // the desktop's default notification sound
    };

    static constexpr auto remoteNotificationsError = "Remote notifications are not available: there is no push service on this system";

    explicit UserNotifications(QObject* parent = nullptr);
    static UserNotifications& shared();

    // Alerts, badges and sounds need no permission on Linux: granted when the session has a
    // notification server that answers.
    QCoro::Task<bool> requestAuthorization();
    // "" = shown, else why not.
    QCoro::Task<QString> show(Notification notification);

    // Answers later with remoteNotificationRegistrationFailed.
    void registerForRemoteNotifications();

signals:
    void remoteNotificationsRegistered(const QByteArray& deviceToken); // never on Linux
    void remoteNotificationRegistrationFailed(const QString& description);

private:
    QHash<QString, uint> m_shownIds;
};

} // namespace quelmo
