#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>

#include <QCoroTask>

#include <functional>
#include <memory>

class QQmlApplicationEngine;

class QIcon;
class QSystemTrayIcon;

namespace quelmo {

class AppearanceSource;
class ContentFilterManager;
class MacAppDelegate;
class DNSProxyManager;
class MacAuthService;
class SystemExtensionActivator;
class UserPreferences;

// The application object: the long-lived services every screen reads, the main window, the tray
// item with its popover, the launch task and the appearance of both surfaces.
class QuelmoMacApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasTray READ hasTray CONSTANT)

public:
    // The program: hands a "quelmo-mac:" URL or the wish to be shown to a running instance, or
    // runs the application, calling `started` once its window is up (tests drive it from there).
    static int run(int argc, char** argv, const std::function<void(QuelmoMacApp&)>& started = {});

    explicit QuelmoMacApp(MacAppDelegate* delegate, QObject* parent = nullptr);
    ~QuelmoMacApp() override;

    // Loads the window and the popover and shows the window.
    bool start();

    bool hasTray() const { return m_tray != nullptr; }
    QQuickWindow* mainWindow() const { return m_window; }
    QQuickWindow* popoverWindow() const { return m_popover; }
    QSystemTrayIcon* trayItem() const { return m_tray; }

    // The tray item's click: shows the popover under it, or hides it when shown.
    void togglePopover();

    // Opens the main window (again, if it was closed) and brings it to the front.
    Q_INVOKABLE void openMainWindow();
    // Runs once the loading view is shown: restores the session and refreshes protection.
    Q_INVOKABLE void startLaunchTask();
    Q_INVOKABLE void requestNotificationPermission();
    Q_INVOKABLE void quit();
    Q_INVOKABLE void hidePopover();

    QCoro::Task<> launchTask();

private:
    void setUpTray();
    QIcon trayIcon() const;
    void applyAppearance();

    MacAppDelegate* m_delegate = nullptr;
    MacAuthService* m_authService = nullptr;
    DNSProxyManager& m_proxyManager;
    ContentFilterManager& m_contentFilterManager;
    SystemExtensionActivator& m_activator;
    UserPreferences* m_preferences = nullptr;
    AppearanceSource* m_appearance = nullptr;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QPointer<QQuickWindow> m_window;
    QPointer<QQuickWindow> m_popover;
    QSystemTrayIcon* m_tray = nullptr;
};

} // namespace quelmo
