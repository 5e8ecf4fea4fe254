#include "MacDNSSetupViewModel.h"

#include "ContentFilterManager.h"
#include "DNSProxyManager.h"
#include "DeviceKeychain.h"
#include "HostName.h"
#include "MacAuthService.h"

#include <BackendClient.h>
#include <Models/Device.h>
#include <HttpSession.h>
#include <Models/Json.h>
#include <SharedDefaults.h>

#include <QPointer>

namespace quelmo {
namespace {

const QString kUserId = QStringLiteral("user_id");
const QString kDeviceId = QStringLiteral("device_id");
const QString kAghClientId = QStringLiteral("agh_client_id");

} // namespace

QString setupErrorText(SetupError error)
{
    switch (error) {
    case SetupError::InvalidURL:
        return QStringLiteral("Invalid server URL.");
    case SetupError::ProvisioningFailed:
        return QStringLiteral("Failed to set up DNS protection. Please try again.");
    case SetupError::NoUser:
        return QStringLiteral("Not signed in. Please sign in first.");
    }
    return {};
}

MacDNSSetupViewModel::Services MacDNSSetupViewModel::processServices()
{
    Services services;
    services.auth = MacAuthService::current();
    services.proxy = &DNSProxyManager::shared();
    services.filter = &ContentFilterManager::shared();
    services.client = &BackendClient::shared();
    services.defaults = &SharedDefaults::shared();
    services.settings = Settings::current();
    services.hostName = localHostName;
    return services;
}

MacDNSSetupViewModel::MacDNSSetupViewModel(QObject* parent)
    : MacDNSSetupViewModel(processServices(), parent)
{
}

MacDNSSetupViewModel::MacDNSSetupViewModel(Services services, QObject* parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    if (!m_services.hostName)
        m_services.hostName = localHostName;
}

void MacDNSSetupViewModel::enableProtection()
{
    if (m_isProvisioning)
        return;
    runEnableProtection();
}

QCoro::Task<> MacDNSSetupViewModel::runEnableProtection()
{
    QPointer self(this);
    setProvisioning(true);
    setErrorMessage({});
    SharedDefaults& defaults = *m_services.defaults;

    auto fail = [this](const QString& error) {
        setErrorMessage(error);
        setProvisioning(false);
    };

    // An empty stored id is none: the DNS proxy cannot serve with it.
    bool newClientId = false;
    if (!defaults.isAvailable() || defaults.string(kAghClientId).value_or(QString()).isEmpty()) {
        const Provisioned provisioned = co_await provisionAGHClient();
        if (!self)
            co_return;
        if (!provisioned.error.isEmpty()) {
            fail(provisioned.error);
            co_return;
        }
        defaults.setString(kAghClientId, provisioned.clientId);
        newClientId = defaults.isAvailable();
    }

    if (defaults.isAvailable() && !defaults.string(kDeviceId)) {
        const Registered registered = co_await registerDevice(defaults.string(kAghClientId).value_or(QString()));
        if (!self)
            co_return;
        if (!registered.error.isEmpty()) {
            fail(registered.error);
            co_return;
        }
        const QString deviceId = uuidText(registered.deviceId);
        defaults.setString(kDeviceId, deviceId);
        co_await DeviceKeychain::save(deviceId, QString(kDeviceId));
        if (!self)
            co_return;
    }

    // The daemon reads the client id when it starts: a configuration switched on before this
    // machine had one (signed out) is saved again, which starts the daemon anew.
    if (!m_services.proxy->isEnabled() || newClientId) {
        const QString error = co_await m_services.proxy->enable();
        if (!self)
            co_return;
        if (!error.isEmpty()) {
            fail(error);
            co_return;
        }
    }

    // Without the content filter, DNS over HTTPS would walk around the proxy: its failure is
    // the step's failure too.
    if (!m_services.filter->isEnabled()) {
        const QString error = co_await m_services.filter->enable();
        if (!self)
            co_return;
        if (!error.isEmpty()) {
            fail(error);
            co_return;
        }
    }

    if (m_services.auth)
        m_services.auth->setOnboardingComplete(true);
    emit completed();
    if (self)
        setProvisioning(false);
}

QCoro::Task<MacDNSSetupViewModel::Provisioned> MacDNSSetupViewModel::provisionAGHClient()
{
    const QUrl url(m_services.settings.backendURL + QStringLiteral("/functions/v1/agh-provision"));
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        co_return Provisioned{{}, setupErrorText(SetupError::InvalidURL)};

    const auto session = co_await m_services.client->auth().session();
    if (!session.value)
        co_return Provisioned{{}, session.error};

    const QNetworkRequest request = edgeFunctionRequest(m_services.settings.backendURL, m_services.settings.anonKey,
                                                        QStringLiteral("agh-provision"), session.value->accessToken);
    const HttpResponse response = co_await HttpSession::shared().post(request, {});
    if (response.status == 0)
        co_return Provisioned{{}, response.errorString};
    if (!response.isSuccess())
        co_return Provisioned{{}, setupErrorText(SetupError::ProvisioningFailed)};

    try {
        const Json reply = Json::parse(response.body.toStdString());
        co_return Provisioned{json::required<QString>(json::expectObject(reply), "client_id"), {}};
    } catch (const std::exception& e) {
        co_return Provisioned{{}, QString::fromStdString(e.what())};
    }
}

QCoro::Task<MacDNSSetupViewModel::Registered> MacDNSSetupViewModel::registerDevice(QString aghClientId)
{
    SharedDefaults& defaults = *m_services.defaults;
    const auto userId = defaults.isAvailable() ? defaults.string(kUserId) : std::nullopt;
    if (!userId)
        co_return Registered{{}, setupErrorText(SetupError::NoUser)};

    const QString name = m_services.hostName();
    Json body;
    body["user_id"] = userId->toStdString();
    body["agh_client_id"] = aghClientId.toStdString();
    body["tunnel_connected"] = "true";
    body["platform"] = "macos";
    body["device_name"] = deviceNameFor(name).toStdString();

    const auto reply = co_await m_services.client->from(QStringLiteral("devices")).insert(body).select().single().execute();
    if (!reply.error.isEmpty())
        co_return Registered{{}, reply.error};
    try {
        co_return Registered{Device::decode(reply.json).id, {}};
    } catch (const DecodeError& e) {
        co_return Registered{{}, QString::fromStdString(e.what())};
    }
}

void MacDNSSetupViewModel::setProvisioning(bool value)
{
    if (m_isProvisioning == value)
        return;
    m_isProvisioning = value;
    emit isProvisioningChanged();
}

void MacDNSSetupViewModel::setErrorMessage(const QString& text)
{
    if (m_errorMessage == text)
        return;
    m_errorMessage = text;
    emit errorMessageChanged();
}

} // namespace quelmo
