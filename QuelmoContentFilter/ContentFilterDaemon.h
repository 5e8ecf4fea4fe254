#pragma once

#include "ContentFilterConfig.h"
#include "ContentFilterProvider.h"
#include "NetfilterFilterHost.h"

#include <ProviderHost.h>
#include <RulesetMonitor.h>

#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>

namespace quelmo {

// The content filter as the provider host runs it: the provider inside the netfilter host,
// whose settings are removed again when the provider stops. While it runs, the host checks its
// rules every `checkInterval`, and at once after each change of the kernel's nftables ruleset
// where iptables writes nftables (or, with legacy iptables, of a security table, looked at every
// second), and puts back what someone changed, again and again for as long as it takes;
// `report` hears "" while they are in place, else why they are not.
class ContentFilterDaemon : public Provider {
public:
    ContentFilterDaemon(const NetfilterOptions& options, std::chrono::milliseconds checkInterval,
                        std::function<void(const QString&)> report = {});

    QCoro::Task<QString> start() override;
    QCoro::Task<> stop(int reason) override;

    // Removes what a killed run may have left installed.
    QCoro::Task<> removeLeftovers();

private:
    void check(CheckCause cause);
    void runCheck(CheckCause cause);

    NetfilterFilterHost m_host;
    ContentFilterProvider m_provider;
    QTimer m_checks;
    RulesetMonitor m_monitor;
    QTimer m_legacyLook;
    // Delays the checks of announced changes while another program undoes each repair at once.
    QTimer m_backoff;
    bool m_checking = false;
    std::optional<CheckCause> m_checkAgain;
    std::function<void(const QString&)> m_report;
};

// The program: `quelmo-contentfilter [--config FILE] [--release-chains] [--help]`.
int runContentFilterDaemon(int argc, char** argv);

} // namespace quelmo
