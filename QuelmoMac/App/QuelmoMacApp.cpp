#include "QuelmoMacApp.h"

#include "AppQml.h"
#include "AppTypes.h"

#include <AppearanceSource.h>
#include <ApplicationService.h>
#include <ContentFilterManager.h>
#include <DNSProxyManager.h>
#include <ExtensionManager.h>
#include <ImageCache.h>
#include <MacAppDelegate.h>
#include <MacAuthService.h>
#include <Settings.h>
#include <SystemExtensionActivator.h>
#include <Theme.h>
#include <UserDefaults.h>
#include <UserNotifications.h>

#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>

#include <unistd.h>

namespace quelmo {
namespace {

const QUrl kWindowUrl(QStringLiteral("qrc:/qt/qml/Quelmo/App/QuelmoWindow.qml"));
const QUrl kPopoverUrl(QStringLiteral("qrc:/qt/qml/Quelmo/App/MenuBarPopover.qml"));
// The tray glyph: installed, a symbolic icon the desktop draws in its panel's colours; else one
// of two glyphs, light for a dark desktop's panel and dark for a light one.
const QString kTraySymbolicIcon = QStringLiteral("quelmo-tray-symbolic");
const QString kTrayIconForDarkPanels = QStringLiteral(":/qt/qml/Quelmo/App/MenuBarIcon.svg");
const QString kTrayIconForLightPanels = QStringLiteral(":/qt/qml/Quelmo/App/MenuBarIconDark.svg");

// A developer machine without the daemons installed as systemd units can run the whole setup
// with QUELMO_EXTENSION_MANAGER=scripted: both activations then complete at once.
void useScriptedExtensionsWhenAsked()
{
    if (qEnvironmentVariable("QUELMO_EXTENSION_MANAGER") != QLatin1String("scripted"))
        return;
    static ScriptedExtensionManager manager;
    for (const char* identifier :
         {SystemExtensionActivator::dnsProxyIdentifier, SystemExtensionActivator::contentFilterIdentifier})
        manager.script(QString::fromLatin1(identifier), {ScriptedExtensionManager::Outcome::completed()});
    ExtensionManager::setShared(&manager);
}


// With no session bus named in the environment, libdbus starts one of its own on the X display
// (dbus-launch and a dbus-daemon), and that bus starts a keyring daemon for the first keychain
// call; all of them outlive the application. Naming the bus a user session has instead (the one
// libdbus looks for first) lets every D-Bus user of the process, Qt's own included, find it when
// it runs, and go without one when it does not (the keychain then keeps its items in its file,
// as whenever no Secret Service is reachable).
void useOnlyARunningSessionBus()
{
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return;
    QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        runtime = "/run/user/" + QByteArray::number(::getuid());
    // A D-Bus address escapes every byte but these.
    const QByteArray path = (runtime + "/bus").toPercentEncoding("/*", "~");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
}

} // namespace

int QuelmoMacApp::run(int argc, char** argv, const std::function<void(QuelmoMacApp&)>& started)
{
    useOnlyARunningSessionBus();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quelmo"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quelmo"));
    // The desktop entry's name is the application's bus name (D-Bus activation needs both alike).
    QApplication::setDesktopFileName(ApplicationService::serviceName);

    // One application per user, found by its name on the session bus: launchers deliver URLs
    // and activation there. A later start hands over what it was given and ends; a launcher that
    // knows no D-Bus activation passes a URL on the command line instead.
    const auto url = ApplicationService::urlArgument(QApplication::arguments());
    auto* service = new ApplicationService(QDBusConnection::sessionBus(), &application);
    if (!service->registerService()
        && (url ? ApplicationService::openInRunningInstance(*url) : ApplicationService::activateRunningInstance()))
        return 0;

    useScriptedExtensionsWhenAsked();

    auto* delegate = new MacAppDelegate(MacAppDelegate::processServices(), &application);
    delegate->applicationDidFinishLaunching(service);
    UserNotifications& notifications = UserNotifications::shared();
    QObject::connect(&notifications, &UserNotifications::remoteNotificationsRegistered, delegate,
                     &MacAppDelegate::didRegisterForRemoteNotifications);
    QObject::connect(&notifications, &UserNotifications::remoteNotificationRegistrationFailed, delegate,
                     &MacAppDelegate::didFailToRegisterForRemoteNotifications);

    QuelmoMacApp app(delegate);
    if (!app.start())
        return 1;
    QObject::connect(service, &ApplicationService::activationRequested, &app, &QuelmoMacApp::openMainWindow);
    if (url)
        delegate->routeURL(*url);
    if (started)
        started(app);
    return QApplication::exec();
}

QuelmoMacApp::QuelmoMacApp(MacAppDelegate* delegate, QObject* parent)
    : QObject(parent)
    , m_delegate(delegate)
    , m_authService(new MacAuthService(MacAuthService::processServices(), this))
    , m_proxyManager(DNSProxyManager::shared())
    , m_contentFilterManager(ContentFilterManager::shared())
    , m_activator(SystemExtensionActivator::shared())
    , m_preferences(new UserPreferences(UserDefaults::standard(), this))
    , m_appearance(new AppearanceSource(this))
{
    connect(m_preferences, &UserPreferences::macAppearanceChanged, this, &QuelmoMacApp::applyAppearance);
    connect(m_appearance, &AppearanceSource::isDarkChanged, this, &QuelmoMacApp::applyAppearance);
    applyAppearance();
}

QuelmoMacApp::~QuelmoMacApp()
{
    // The windows go before the services they read.
    m_engine.reset();
}

bool QuelmoMacApp::start()
{
    // Icons come from the favicon service only, whatever address another person's row names.
    ImageCache::shared().setOnlyFrom(QUrl(Settings::current().faviconBaseURL));
    m_engine = std::make_unique<QQmlApplicationEngine>();
    prepareAppEngine(*m_engine);
    m_engine->setInitialProperties({
        {QStringLiteral("app"), QVariant::fromValue<QObject*>(this)},
        {QStringLiteral("authService"), QVariant::fromValue<QObject*>(m_authService)},
        {QStringLiteral("proxyManager"), QVariant::fromValue<QObject*>(&m_proxyManager)},
        {QStringLiteral("contentFilterManager"), QVariant::fromValue<QObject*>(&m_contentFilterManager)},
        {QStringLiteral("activator"), QVariant::fromValue<QObject*>(&m_activator)},
        {QStringLiteral("preferences"), QVariant::fromValue<QObject*>(m_preferences)},
        {QStringLiteral("wordmark"), wordmarkFor(Settings::current().webURL)},
    });
    m_engine->load(kWindowUrl);
    if (m_engine->rootObjects().isEmpty())
        return false;
    m_window = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constLast());

    setUpTray();
    if (m_delegate)
        m_delegate->setTrayAvailable(m_tray != nullptr);
    if (m_tray) {
        m_engine->load(kPopoverUrl);
        m_popover = qobject_cast<QQuickWindow*>(m_engine->rootObjects().constLast());
    }
    // With a tray the application lives on when its window closes; without one, closing quits.
    QApplication::setQuitOnLastWindowClosed(!m_tray);

    openMainWindow();
    return m_window != nullptr;
}

void QuelmoMacApp::setUpTray()
{
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    m_tray = new QSystemTrayIcon(trayIcon(), this);
    connect(m_appearance, &AppearanceSource::isDarkChanged, m_tray, [this] { m_tray->setIcon(trayIcon()); });
    m_tray->setToolTip(QStringLiteral("Quelmo"));
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context)
            togglePopover();
    });
    m_tray->show();
}

QIcon QuelmoMacApp::trayIcon() const
{
    if (QIcon::hasThemeIcon(kTraySymbolicIcon))
        return QIcon::fromTheme(kTraySymbolicIcon);
    return QIcon(m_appearance->isDark() ? kTrayIconForDarkPanels : kTrayIconForLightPanels);
}

void QuelmoMacApp::togglePopover()
{
    if (!m_popover)
        return;
    if (m_popover->isVisible()) {
        m_popover->hide();
        return;
    }
    // Under the tray item when the tray says where it is, else under the pointer; always on screen.
    const QRect trayRect = m_tray ? m_tray->geometry() : QRect();
    const QPoint anchor = trayRect.isValid() ? QPoint(trayRect.center().x(), trayRect.bottom()) : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    QPoint topLeft(anchor.x() - m_popover->width() / 2, anchor.y() + 4);
    if (topLeft.y() + m_popover->height() > area.bottom())
        topLeft.setY((trayRect.isValid() ? trayRect.top() : anchor.y()) - m_popover->height() - 4);
    topLeft.setX(std::clamp(topLeft.x(), area.left(), std::max(area.left(), area.right() - m_popover->width())));
    topLeft.setY(std::clamp(topLeft.y(), area.top(), std::max(area.top(), area.bottom() - m_popover->height())));
    m_popover->setPosition(topLeft);
    QMetaObject::invokeMethod(m_popover, "open");
}

void QuelmoMacApp::hidePopover()
{
    if (m_popover)
        m_popover->hide();
}

void QuelmoMacApp::openMainWindow()
{
    hidePopover();
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void QuelmoMacApp::quit()
{
    QCoreApplication::quit();
}

void QuelmoMacApp::applyAppearance()
{
    Theme::instance()->setDark(prefersDark(m_preferences->macAppearance(), m_appearance->isDark()));
}

void QuelmoMacApp::startLaunchTask()
{
    QCoro::connect(launchTask(), this, [] {});
}

QCoro::Task<> QuelmoMacApp::launchTask()
{
    QPointer self(this);
    MacAuthService::setCurrent(m_authService);
    co_await m_authService->checkSession();
    // Being signed in is not enough: only an onboarded user is brought up to date here.
    if (!self || !m_authService->onboardingComplete())
        co_return;
    m_activator.activateExtensions();
    // A failed refresh keeps the manager's state; the next step runs anyway.
    co_await m_proxyManager.checkStatus();
    co_await m_contentFilterManager.checkStatus();
    if (!self)
        co_return;
    co_await m_delegate->requestNotificationPermission();
}

void QuelmoMacApp::requestNotificationPermission()
{
    QCoro::connect(m_delegate->requestNotificationPermission(), this, [] {});
}

} // namespace quelmo
