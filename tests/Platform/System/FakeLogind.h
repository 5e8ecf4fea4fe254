#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>

#include <optional>

// logind on a bus of the test's own, as far as the console user is concerned: seat0's active
// session and its user, and the seat's PropertiesChanged when someone logs in or out. Served by
// the test's event loop for the life of the object.
class FakeSeat : public QDBusVirtualObject {
public:
    // Who is at the console; none: the seat has no active session.
    std::optional<uint> uid;

    explicit FakeSeat(const QString& busAddress, std::optional<uint> atConsole = std::nullopt)
        : uid(atConsole), m_bus(QDBusConnection::connectToBus(busAddress, connectionName()))
    {
        m_registered = m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::SubPath)
            && m_bus.registerService(QStringLiteral("org.freedesktop.login1"));
    }
    ~FakeSeat() override
    {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(connectionName());
    }
    bool isRegistered() const { return m_registered; }

    void logIn(std::optional<uint> who)
    {
        uid = who;
        QDBusMessage changed = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1/seat/seat0"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("PropertiesChanged"));
        changed << QStringLiteral("org.freedesktop.login1.Seat") << QVariantMap() << QStringList{QStringLiteral("ActiveSession")};
        m_bus.send(changed);
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        if (message.interface() != QLatin1String("org.freedesktop.DBus.Properties") || message.member() != QLatin1String("Get"))
            return false;
        const QString property = message.arguments().value(1).toString();
        QDBusArgument value;
        value.beginStructure();
        if (message.path() == QLatin1String("/org/freedesktop/login1/seat/seat0") && property == QLatin1String("ActiveSession")) {
            value << (uid ? QStringLiteral("c7") : QString())
                  << QDBusObjectPath(uid ? QStringLiteral("/org/freedesktop/login1/session/c7") : QStringLiteral("/"));
        } else if (message.path() == QLatin1String("/org/freedesktop/login1/session/c7") && property == QLatin1String("User") && uid) {
            value << *uid << QDBusObjectPath(QStringLiteral("/org/freedesktop/login1/user/_%1").arg(*uid));
        } else {
            return false;
        }
        value.endStructure();
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)))));
        return true;
    }

private:
    static QString connectionName() { return QStringLiteral("fake-seat"); }
    QDBusConnection m_bus;
    bool m_registered = false;
};
