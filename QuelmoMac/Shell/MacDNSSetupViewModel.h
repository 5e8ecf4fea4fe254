#pragma once

#include <Settings.h>

#include <QObject>
#include <QString>
#include <QUuid>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <functional>

namespace quelmo {

class BackendClient;
class ContentFilterManager;
class DNSProxyManager;
class MacAuthService;
class SharedDefaults;

// The step's own failures.
enum class SetupError { InvalidURL, ProvisioningFailed, NoUser };
QString setupErrorText(SetupError error);

// The "Enable Protection" setup step: provisions this machine's resolver client id, registers
// its `devices` row, enables the DNS proxy and then the content filter, and marks onboarding
// complete. What a run stored stays stored, so a later run skips it.
class MacDNSSetupViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool isProvisioning READ isProvisioning NOTIFY isProvisioningChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY errorMessageChanged)

public:
    struct Services {
        MacAuthService* auth = nullptr;
        DNSProxyManager* proxy = nullptr;
        ContentFilterManager* filter = nullptr;
        BackendClient* client = nullptr;
        SharedDefaults* defaults = nullptr;
        Settings settings;
        std::function<QString()> hostName;
    };
    static Services processServices();

    // The process's services (for the screen).
    explicit MacDNSSetupViewModel(QObject* parent = nullptr);
    MacDNSSetupViewModel(Services services, QObject* parent = nullptr);

    bool isProvisioning() const { return m_isProvisioning; }
    QString errorMessage() const { return m_errorMessage; }

    // The button's action: marks the step busy at once, then runs the sequence.
    Q_INVOKABLE void enableProtection();
    // The sequence itself; `completed` is emitted when it ran through.
    QCoro::Task<> runEnableProtection();

    struct Provisioned {
        QString clientId;
        QString error;
    };
    QCoro::Task<Provisioned> provisionAGHClient();
    struct Registered {
        QUuid deviceId;
        QString error;
    };
    QCoro::Task<Registered> registerDevice(QString aghClientId);

signals:
    void isProvisioningChanged();
    void errorMessageChanged();
    // Setup ran through (the screen's completion callback).
    void completed();

private:
    void setProvisioning(bool value);
    void setErrorMessage(const QString& text);

    Services m_services;
    bool m_isProvisioning = false;
    QString m_errorMessage;
};

} // namespace quelmo
