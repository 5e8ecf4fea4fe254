#include "UserNotifications.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QGuiApplication>
#include <QDBusMessage>
#include <QDBusPendingReply>
#include <QPointer>
#include <QTimer>

#include <QCoroDBusPendingReply>

namespace quelmo {

namespace {

QDBusMessage notificationsCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                          QStringLiteral("/org/freedesktop/Notifications"),
                                          QStringLiteral("org.freedesktop.Notifications"), method);
}

constexpr int callTimeoutMs = 5000;

} // namespace

UserNotifications::UserNotifications(QObject* parent) : QObject(parent) {}

UserNotifications& UserNotifications::shared()
{
    static auto* notifications = new UserNotifications(QCoreApplication::instance());
    return *notifications;
}

QCoro::Task<bool> UserNotifications::requestAuthorization()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return false;
    const QDBusPendingReply<QString, QString, QString, QString> reply = co_await QDBusPendingReply<QString, QString, QString, QString>(
        bus.asyncCall(notificationsCall(QStringLiteral("GetServerInformation")), callTimeoutMs));
    co_return !reply.isError();
}

QCoro::Task<QString> UserNotifications::show(Notification notification)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        co_return QStringLiteral("No session bus");
    // The server shows the application's name and icon from its desktop entry.
    QVariantMap hints;
    if (const QString entry = QGuiApplication::desktopFileName(); !entry.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), entry);
    if (notification.sound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
    call << QStringLiteral("Quelmo") << m_shownIds.value(notification.identifier, 0u) << QString() << notification.title
         << notification.body << QStringList() << hints << -1;
    QPointer<UserNotifications> self(this);
    const QDBusPendingReply<uint> reply = co_await QDBusPendingReply<uint>(bus.asyncCall(call, callTimeoutMs));
    if (reply.isError())
        co_return reply.error().message();
    if (self && !notification.identifier.isEmpty())
        m_shownIds.insert(notification.identifier, reply.value());
    co_return QString();
}

void UserNotifications::registerForRemoteNotifications()
{
    QTimer::singleShot(0, this, [this] { emit remoteNotificationRegistrationFailed(QString::fromLatin1(remoteNotificationsError)); });
}

} // namespace quelmo
