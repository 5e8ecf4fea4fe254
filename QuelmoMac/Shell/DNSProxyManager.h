#pragma once

#include "ProtectionConfigManager.h"

#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace quelmo {

class ContentFilterManager;

// The application's view of, and switch for, the DNS proxy configuration that the DNS proxy
// daemon obeys; also switches protection as a whole (proxy together with the content filter)
// and asks the daemon and the system to forget cached DNS answers.
class DNSProxyManager : public ProtectionConfigManager {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static constexpr const char* providerBundleIdentifier = "com.quelmo.mac.dnsproxy";
    static constexpr const char* serverAddress = "quelmo DNS Protection";
    static constexpr const char* flushNotification = "com.quelmo.mac.flushDNSCache";

    explicit DNSProxyManager(SystemConfigStore& store, QObject* parent = nullptr);

    // The process's manager over the user's system configuration folder, paired with
    // `ContentFilterManager::shared()`.
    static DNSProxyManager& shared();
    static DNSProxyManager* create(QQmlEngine*, QJSEngine*);

    ContentFilterManager* contentFilter() const { return m_filter; }

    QCoro::Task<QString> disable();
    // Switches the configuration off without touching `isLoading` or any cache (sign-out).
    QCoro::Task<QString> forceDisable();
    // Protection on when either half is off, else off; never fails to its caller.
    QCoro::Task<> toggleProtection();
    // Posts the flush notification, saves the unchanged configuration again when it is enabled,
    // then runs the system's flush tool and waits for it. Never fails.
    QCoro::Task<> flushDNSCache();

    // For buttons: starts `toggleProtection` without waiting for it.
    Q_INVOKABLE void toggle();

protected:
    void configureForEnable(SystemConfiguration& configuration) const override;
    QCoro::Task<> followChange(bool enabled) override;

private:
    friend class ContentFilterManager;
    ContentFilterManager* m_filter = nullptr;
};

} // namespace quelmo
