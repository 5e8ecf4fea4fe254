#pragma once

#include "ProtectionConfigManager.h"

#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace quelmo {

class DNSProxyManager;

// The application's view of, and switch for, the content filter configuration; keeps the DNS
// proxy in step when the filter is switched outside the application.
class ContentFilterManager : public ProtectionConfigManager {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    // Pairs itself with `proxy`, whose handlers switch this filter in turn.
    ContentFilterManager(SystemConfigStore& store, DNSProxyManager& proxy, QObject* parent = nullptr);

    static ContentFilterManager& shared();
    static ContentFilterManager* create(QQmlEngine*, QJSEngine*);

    QCoro::Task<QString> disable();

protected:
    void configureForEnable(SystemConfiguration& configuration) const override;
    QCoro::Task<> followChange(bool enabled) override;

private:
    DNSProxyManager& m_proxy;
};

} // namespace quelmo
