#include "ApplicationService.h"

#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusReply>
#include <QVariantMap>

#include <unistd.h>

namespace quelmo {

const QString ApplicationService::serviceName = QStringLiteral("com.quelmo.mac");
const QString ApplicationService::objectPath = QStringLiteral("/com/quelmo/mac");

namespace {

const QString applicationInterface = QStringLiteral("org.freedesktop.Application");

bool isApplicationUrl(const QUrl& url)
{
    return url.isValid() && url.scheme() == QLatin1String("quelmo-mac");
}

} // namespace

// The object launchers call. Requests from another user's process are refused, whatever bus
// carried them.
class ApplicationEndpoint : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationEndpoint(ApplicationService* service)
        : QObject(service)
        , m_service(service)
    {
    }

public slots:
    void Activate(const QVariantMap& platformData)
    {
        Q_UNUSED(platformData)
        if (fromThisUser())
            emit m_service->activationRequested();
    }

    void Open(const QStringList& uris, const QVariantMap& platformData)
    {
        Q_UNUSED(platformData)
        if (!fromThisUser())
            return;
        for (const QString& uri : uris) {
            if (uri.size() > ApplicationService::maxUrlLength)
                continue;
            const QUrl url(uri, QUrl::StrictMode);
            if (isApplicationUrl(url))
                emit m_service->urlReceived(url);
        }
    }

    // The desktop entry names no actions.
    void ActivateAction(const QString& name, const QVariantList& parameter, const QVariantMap& platformData)
    {
        Q_UNUSED(parameter)
        Q_UNUSED(platformData)
        if (fromThisUser())
            sendErrorReply(QDBusError::NotSupported, QStringLiteral("No action named ") + name);
    }

private:
    bool fromThisUser()
    {
        const QDBusReply<uint> uid = connection().interface()->serviceUid(message().service());
        if (uid.isValid() && uid.value() == ::getuid())
            return true;
        sendErrorReply(QDBusError::AccessDenied, QStringLiteral("Only this user's processes may ask"));
        return false;
    }

    ApplicationService* m_service;
};

ApplicationService::ApplicationService(QDBusConnection bus, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
{
}

ApplicationService::~ApplicationService()
{
    if (m_registered) {
        m_bus.unregisterService(serviceName);
        m_bus.unregisterObject(objectPath);
    }
}

bool ApplicationService::registerService()
{
    if (m_registered)
        return true;
    if (!m_bus.isConnected() || !m_bus.interface())
        return false;
    // The object first: a call that started this process is delivered as soon as the name is ours.
    if (!m_endpoint)
        m_endpoint = new ApplicationEndpoint(this);
    if (!m_bus.registerObject(objectPath, m_endpoint, QDBusConnection::ExportAllSlots))
        return false;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = m_bus.interface()->registerService(
        serviceName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        m_bus.unregisterObject(objectPath);
        return false;
    }
    m_registered = true;
    return true;
}

namespace {

bool callRunningInstance(QDBusConnection& bus, const QString& method, const QVariantList& arguments, int timeoutMs)
{
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(ApplicationService::serviceName, ApplicationService::objectPath,
                                                       applicationInterface, method);
    call.setArguments(arguments);
    // Only a process that runs already: activation would start this very program again.
    call.setAutoStartService(false);
    return bus.call(call, QDBus::Block, timeoutMs).type() == QDBusMessage::ReplyMessage;
}

} // namespace

bool ApplicationService::activateRunningInstance(QDBusConnection bus, int timeoutMs)
{
    return callRunningInstance(bus, QStringLiteral("Activate"), {QVariantMap()}, timeoutMs);
}

bool ApplicationService::openInRunningInstance(const QUrl& url, QDBusConnection bus, int timeoutMs)
{
    return callRunningInstance(bus, QStringLiteral("Open"), {QStringList{url.toString(QUrl::FullyEncoded)}, QVariantMap()},
                               timeoutMs);
}

std::optional<QUrl> ApplicationService::urlArgument(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].startsWith(QLatin1String("quelmo-mac:"), Qt::CaseInsensitive))
            continue;
        const QUrl url(arguments[i], QUrl::StrictMode);
        if (isApplicationUrl(url))
            return url;
    }
    return std::nullopt;
}

} // namespace quelmo

#include "ApplicationService.moc"
