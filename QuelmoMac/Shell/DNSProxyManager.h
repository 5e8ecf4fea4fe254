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
    // What the machine gets: protection is only "protected" while both daemons serve and answers
    // come from the filtering resolver. "off", "starting", "protected" or "notRunning" (see
    // ProtectionState).
    Q_PROPERTY(QString protectionStatus READ protectionStatus NOTIFY protectionStateChanged)
    Q_PROPERTY(bool isProtected READ isProtected NOTIFY protectionStateChanged)
    // Why protection that is switched on does not protect, in plain words.
    Q_PROPERTY(QString notRunningReason READ notRunningReason NOTIFY protectionStateChanged)

public:
    // Off: the proxy or the filter configuration is switched off. Starting: both are on and a
    // daemon has not yet started serving since. Protected: the DNS proxy serves (its check of
    // the machine's DNS passed) with answers from the filtering resolver, and the content filter
    // runs. NotRunning: both are on but the machine is not protected, for the reason given: a
    // daemon failed, stopped or is not running at all, the machine's DNS does not reach the
    // proxy, or answers come from the fallback chain.
    enum class ProtectionState { Off, Starting, Protected, NotRunning };
    struct Protection {
        ProtectionState state = ProtectionState::Off;
        QString reason; // NotRunning only
    };
    static Protection protectionFor(bool proxyEnabled, bool filterEnabled, const std::optional<ProviderState>& proxyDaemon,
                                    const std::optional<ProviderState>& filterDaemon);
    // The DNS proxy daemon's reason for not serving in the words the user reads: its refusal for
    // want of a filtering account names its internals.
    static QString userFacingReason(const QString& daemonReason);

    static constexpr const char* providerBundleIdentifier = "com.quelmo.mac.dnsproxy";
    static constexpr const char* serverAddress = "quelmo DNS Protection";
    static constexpr const char* flushNotification = "com.quelmo.mac.flushDNSCache";

    explicit DNSProxyManager(SystemConfigStore& store, QObject* parent = nullptr);

    // The process's manager over the user's system configuration folder, paired with
    // `ContentFilterManager::shared()`.
    static DNSProxyManager& shared();
    static DNSProxyManager* create(QQmlEngine*, QJSEngine*);

    ContentFilterManager* contentFilter() const { return m_filter; }

    ProtectionState protectionState() const { return m_protectionState; }
    QString protectionStatus() const;
    bool isProtected() const { return m_protectionState == ProtectionState::Protected; }
    QString notRunningReason() const { return m_notRunningReason; }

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

signals:
    void protectionStateChanged();

protected:
    void configureForEnable(SystemConfiguration& configuration) const override;
    QCoro::Task<> followChange(bool enabled) override;

private:
    friend class ContentFilterManager;
    void updateProtectionState();

    ContentFilterManager* m_filter = nullptr;
    ProtectionState m_protectionState = ProtectionState::Off;
    QString m_notRunningReason;
};

} // namespace quelmo
