#pragma once

#include "CaptureCheck.h"
#include "DnsCapture.h"
#include "FlushTool.h"
#include "ProviderHost.h"
#include "RulesetMonitor.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quelmo {

// The DNS proxy as the host runs it on a machine whose DNS it captures: the capture is placed
// only once the proxy answers and removed before it stops answering, and the machine's own
// resolution path is checked at start, after every network path change and every few minutes
// (placing the capture again when anything of it is missing or changed). Whenever the kernel
// says the ruleset changed (another tool flushed it, loaded a file, deleted or flushed our
// table) the table is read back at once and, only when it differs, placed again and checked:
// our own placements are news too, and read back equal they end there. Each check's outcome
// goes to `report`: "" while the check passes and every address family is captured, else the
// reason the proxy does not serve the machine.
class CapturingProvider : public QObject, public Provider {
    Q_OBJECT
public:
    struct Environment {
        std::function<QCoro::Task<SystemToolResult>()> flushSystemDNSCache;
        std::function<void(const QString& problem)> report;
        // Where the started proxy listens for captured queries (no IPv6: it does not).
        std::function<DnsCapture::Targets()> listeners;
        // Whether this machine can send IPv6 at all (then IPv6 queries must be captured too).
        std::function<bool()> hasIPv6;
        std::chrono::milliseconds recheck = std::chrono::minutes(5);
        std::chrono::milliseconds pathSettle = std::chrono::seconds(3);
    };

    CapturingProvider(Provider& proxy, DnsCapture& capture, CaptureCheck& check, Environment environment,
                      QObject* parent = nullptr);

    QCoro::Task<QString> start() override;
    QCoro::Task<> stop(int reason) override;
    QCoro::Task<> sleep() override { return m_proxy.sleep(); }
    void wake() override;

    // A change of the network path: a check once the machine has settled on its new resolvers.
    void pathChanged();
    // A change of the ruleset (see RulesetMonitor): the table is put back at once if it differs.
    void rulesetChanged();

private:
    QCoro::Task<> verify();
    QCoro::Task<QString> ensurePlaced();
    QString placeIfMissing();
    void publish(QString problem);

    Provider& m_proxy;
    DnsCapture& m_capture;
    CaptureCheck& m_check;
    Environment m_env;
    bool m_serving = false;
    bool m_placedOnce = false;
    bool m_flushDue = false; // placed again: answers cached meanwhile never went through the proxy
    QString m_uncaptured; // why a family is left uncaptured; empty: none is
    bool m_verifying = false;
    bool m_verifyAgain = false;
    QString m_lastProblem; // null: nothing said since the start
    QTimer m_recheck;
    QTimer m_settle;
    RulesetMonitor m_ruleset;
};

} // namespace quelmo
