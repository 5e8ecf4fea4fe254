#include "MacAppDelegate.h"

#include "Console.h"
#include "MacAuthService.h"
#include "ApplicationService.h"

#include <BackendClient.h>
#include <DesignModule.h>
#include <SharedDefaults.h>
#include <UserNotifications.h>

#include <Models/Json.h>

#include <QPointer>
#include <QUrlQuery>

namespace quelmo {
namespace {

const QString kApnsToken = QStringLiteral("apns_token");
const QString kDeviceId = QStringLiteral("device_id");

// The value of the first item named exactly `name`; none when absent (an empty value counts).
std::optional<QString> firstItem(const QList<std::pair<QString, QString>>& items, const QString& name)
{
    for (const auto& [key, value] : items)
        if (key == name)
            return value;
    return std::nullopt;
}

} // namespace

MacAppDelegate::Services MacAppDelegate::processServices()
{
    return {&BackendClient::shared(), &SharedDefaults::shared(), &UserNotifications::shared()};
}

MacAppDelegate::MacAppDelegate(Services services, QObject* parent)
    : QObject(parent)
    , m_services(services)
{
    if (auto* notifications = m_services.notifications) {
        connect(notifications, &UserNotifications::remoteNotificationsRegistered, this,
                &MacAppDelegate::didRegisterForRemoteNotifications);
        connect(notifications, &UserNotifications::remoteNotificationRegistrationFailed, this,
                &MacAppDelegate::didFailToRegisterForRemoteNotifications);
    }
}

void MacAppDelegate::applicationDidFinishLaunching(ApplicationService* service)
{
    registerDisplayFonts();
    if (service)
        connect(service, &ApplicationService::urlReceived, this, &MacAppDelegate::routeURL);
}

void MacAppDelegate::routeURL(const QUrl& url)
{
    if (url.scheme() == QLatin1String("quelmo-mac") && url.host() == QLatin1String("auth-callback"))
        handleAuthCallbackURL(url);
}

QCoro::Task<> MacAppDelegate::handleAuthCallbackURL(QUrl url)
{
    QPointer self(this);
    if (!url.hasQuery())
        co_return;
    const auto items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    const auto accessToken = firstItem(items, QStringLiteral("access_token"));
    const auto refreshToken = firstItem(items, QStringLiteral("refresh_token"));
    if (!accessToken || !refreshToken)
        co_return;

    // Only the sign-in this application started may complete: the page echoes its state.
    MacAuthService* service = MacAuthService::current();
    const QString state = firstItem(items, QStringLiteral("state")).value_or(QString());
    if (!service || !service->claimBrowserSignIn(state)) {
        console().notice(QStringLiteral("[MacAppDelegate] Ignored a sign-in callback that no pending sign-in asked for"));
        co_return;
    }

    const QString error = co_await service->completeBrowserSignIn(*accessToken, *refreshToken);
    if (!self)
        co_return;
    const bool signedIn = error.isEmpty();
    co_await requestNotificationPermission();
    if (!self)
        co_return;
    if (signedIn && m_services.notifications) {
        co_await m_services.notifications->show({QStringLiteral("auth-success"), QStringLiteral("Signed in to Quelmo"),
                                                 continueHint(), true});
        if (!self)
            co_return;
    }
    emit signInCallbackHandled(signedIn);
}

QString MacAppDelegate::continueHint() const
{
    return m_trayAvailable ? QStringLiteral("Click the Quelmo icon in the system tray to continue.")
                           : QStringLiteral("Open the Quelmo window to continue.");
}

QCoro::Task<> MacAppDelegate::requestNotificationPermission()
{
    QPointer self(this);
    if (!m_services.notifications)
        co_return;
    const bool granted = co_await m_services.notifications->requestAuthorization();
    // The token or the failure arrives through the notifications' signals.
    if (self && granted)
        m_services.notifications->registerForRemoteNotifications();
}

QString MacAppDelegate::deviceTokenHex(const QByteArray& token)
{
    return QString::fromLatin1(token.toHex());
}

void MacAppDelegate::didRegisterForRemoteNotifications(const QByteArray& token)
{
    const QString hex = deviceTokenHex(token);
    SharedDefaults& defaults = *m_services.defaults;
    if (defaults.isAvailable())
        defaults.setString(kApnsToken, hex);
    const auto deviceId = defaults.isAvailable() ? defaults.string(kDeviceId) : std::nullopt;
    if (!deviceId)
        return;
    // Fire and forget: a failed update waits for the next registration.
    m_services.client->from(QStringLiteral("devices"))
        .update(Json{{"apns_token", hex.toStdString()}})
        .eq(QStringLiteral("id"), *deviceId)
        .execute();
}

void MacAppDelegate::didFailToRegisterForRemoteNotifications(const QString& error)
{
    console().notice(QStringLiteral("Failed to register for remote notifications: ") + error);
}

} // namespace quelmo
