#pragma once

#include <UnitStatus.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QHash>
#include <QList>

#include <utility>

// systemd on a bus of the test's own, as far as units' status goes: GetUnit and the properties
// of units and services that UnitStatusReader reads. Each asker (a connection) gets the units as
// they were when it asked for the unit, as the real manager answers from one moment. Answers can
// be held back and let go later. Served by the test's event loop for the life of the object.
class FakeSystemd : public QDBusVirtualObject {
public:
    explicit FakeSystemd(const QString& busAddress)
        : m_bus(QDBusConnection::connectToBus(busAddress, connectionName()))
    {
        m_registered = m_bus.registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), this, QDBusConnection::SubPath)
            && m_bus.registerService(QStringLiteral("org.freedesktop.systemd1"));
    }
    ~FakeSystemd() override
    {
        m_bus.unregisterService(QStringLiteral("org.freedesktop.systemd1"));
        m_bus.unregisterObject(QStringLiteral("/org/freedesktop/systemd1"), QDBusConnection::UnregisterTree);
        QDBusConnection::disconnectFromBus(connectionName());
    }
    bool isRegistered() const { return m_registered; }

    // None: no such unit loaded.
    void set(const QString& unit, std::optional<quelmo::UnitStatus> status)
    {
        if (status)
            m_units.insert(unit, *status);
        else
            m_units.remove(unit);
    }
    // Questions are answered only once `release` is called (what was asked until then at once).
    void hold() { m_holding = true; }
    void release()
    {
        m_holding = false;
        for (const auto& [reply, last] : std::exchange(m_held, {}))
            send(reply, last);
    }
    // Questions for a unit's status begun (GetUnit) and ended (its last property sent).
    int asked() const { return m_asked; }
    int answered() const { return m_answered; }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override
    {
        QDBusMessage reply;
        bool last = false; // of a question
        if (message.interface() == QLatin1String("org.freedesktop.systemd1.Manager") && message.member() == QLatin1String("GetUnit")) {
            ++m_asked;
            const QString unit = message.arguments().value(0).toString();
            if (!m_units.contains(unit)) {
                reply = message.createErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"), QStringLiteral("Unit not loaded."));
                last = true;
            } else {
                m_seen.insert(message.service(), m_units.value(unit));
                reply = message.createReply(QVariant::fromValue(QDBusObjectPath(QStringLiteral("/org/freedesktop/systemd1/unit/u"))));
            }
        } else if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && message.member() == QLatin1String("Get")
                   && m_seen.contains(message.service())) {
            const quelmo::UnitStatus unit = m_seen.value(message.service());
            const QString property = message.arguments().value(1).toString();
            QVariant value;
            if (property == QLatin1String("ActiveState"))
                value = unit.activeState;
            else if (property == QLatin1String("SubState"))
                value = unit.subState;
            else if (property == QLatin1String("Result"))
                value = unit.result;
            else if (property == QLatin1String("MainPID"))
                value = QVariant::fromValue(quint32(unit.mainPid));
            else if (property == QLatin1String("NRestarts"))
                value = QVariant::fromValue(quint32(unit.restarts));
            else
                return false;
            last = property == QLatin1String("NRestarts");
            reply = message.createReply(QVariant::fromValue(QDBusVariant(value)));
        } else {
            return false;
        }
        if (m_holding)
            m_held.append({reply, last});
        else
            send(reply, last);
        return true;
    }

private:
    void send(const QDBusMessage& reply, bool last)
    {
        m_bus.send(reply);
        if (last)
            ++m_answered;
    }
    static QString connectionName() { return QStringLiteral("fake-systemd"); }
    QDBusConnection m_bus;
    bool m_registered = false;
    QHash<QString, quelmo::UnitStatus> m_units;
    QHash<QString, quelmo::UnitStatus> m_seen; // by asker
    bool m_holding = false;
    QList<std::pair<QDBusMessage, bool>> m_held;
    int m_asked = 0;
    int m_answered = 0;
};
