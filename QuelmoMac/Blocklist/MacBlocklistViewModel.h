#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

namespace quelmo {

class BackendClient;
class MacAuthService;
class SharedDefaults;

// The blocklist's state, owned by the main window so it outlives tab switches: the user's
// blocked domains and services (newest first), this machine's lockdown flag and the user's
// devices. Each load keeps its own error text and never fails to its caller. A sign-out empties
// it, so nothing of one user reaches the next.
class MacBlocklistViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // [{id, domain, isActive}] and [{id, serviceId, serviceName, isActive}]
    Q_PROPERTY(QVariantList rules READ rules NOTIFY rulesChanged)
    Q_PROPERTY(QVariantList blockedServices READ blockedServices NOTIFY blockedServicesChanged)
    Q_PROPERTY(bool lockdownEnabled READ lockdownEnabled NOTIFY lockdownEnabledChanged)
    // [{id, deviceName, platform}], oldest first
    Q_PROPERTY(QVariantList userDevices READ userDevices NOTIFY userDevicesChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    struct Services {
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        // Whose `signedOut` empties this model; none, and only `clear` does.
        MacAuthService* auth = nullptr;
    };

    // Over the process's backend client, shared settings and session service.
    explicit MacBlocklistViewModel(QObject* parent = nullptr);
    MacBlocklistViewModel(Services services, QObject* parent = nullptr);

    QVariantList rules() const { return m_rules; }
    QVariantList blockedServices() const { return m_blockedServices; }
    bool lockdownEnabled() const { return m_lockdownEnabled; }
    QVariantList userDevices() const { return m_userDevices; }
    QString errorMessage() const { return m_errorMessage; }

    // Drops everything loaded so far; loads still under way are ignored when they end.
    void clear();

    QCoro::Task<> fetchRules();
    QCoro::Task<> fetchServices();
    QCoro::Task<> fetchLockdownState();
    QCoro::Task<> fetchDevices();

    // For the views: start the load without waiting for it.
    Q_INVOKABLE void loadRules();
    Q_INVOKABLE void loadServices();
    Q_INVOKABLE void loadLockdownState();
    Q_INVOKABLE void loadDevices();

signals:
    void rulesChanged();
    void blockedServicesChanged();
    void lockdownEnabledChanged();
    void userDevicesChanged();
    void errorMessageChanged();

private:
    void setErrorMessage(const QString& text);
    // Loads the user's rows of `table`, newest first, as `entry` shows each one, into `list`;
    // a failure keeps the list and becomes the error text.
    template <typename Row>
    QCoro::Task<> fetchUserList(QString table, QVariantList& list, void (MacBlocklistViewModel::*changed)(),
                                QVariantMap (*entry)(const Row&));

    Services m_services;
    QVariantList m_rules;
    QVariantList m_blockedServices;
    bool m_lockdownEnabled = false;
    QVariantList m_userDevices;
    QString m_errorMessage;
    // Counts `clear` calls: a load that ends in another session than it began drops its reply.
    quint64 m_session = 0;
};

} // namespace quelmo
