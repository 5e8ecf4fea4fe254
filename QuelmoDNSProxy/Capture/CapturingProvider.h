#pragma once

#include "CaptureCheck.h"
#include "DnsCapture.h"
#include "FlushTool.h"
#include "ProviderHost.h"
#include "RepairPacer.h"
#include "RulesetMonitor.h"
#include "RunOnce.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

namespace quelmo {

// The DNS proxy as the host runs it on a machine whose DNS it captures: the capture is placed
// only once the proxy answers and removed before it stops answering, and the machine's own
// resolution path is checked at start, after every network path change and every few minutes
// (placing the capture again when anything of it is missing or changed). A path change is
// probed as soon as the routes have settled, and looked at whole once the machine has settled
// on its new resolvers.
//
// Whenever the kernel says the ruleset changed (another tool flushed it, loaded a file, deleted
// or flushed our table, put a redirect of its own ahead of ours) the table is read back and,
// when it differs, placed again, and a probe shows whether DNS still reaches the proxy: what
// breaks the capture is said within a second, whoever did it, and so is its mending. Another
// tool's table is never touched. A tool that removes our table as soon as it is placed meets
// placements paced by a RepairPacer, notes of them at most once a minute and system cache
// flushes at most once per `flushSpacing`.
//
// Each outcome goes to `report`: "" while the checks pass and every address family is captured,
// else the reason the proxy does not serve the machine.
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
        // Brings queries to the proxy at the socket layer (SocketCapture): "" when its programs
        // are attached, else why not; the table alone then captures. None: the table alone.
        std::function<QString(const DnsCapture::Targets&)> attachSockets;
        std::function<void()> detachSockets;
        std::chrono::milliseconds recheck = std::chrono::minutes(5);
        std::chrono::milliseconds pathSettle = std::chrono::seconds(3);
        std::chrono::milliseconds routesSettle = std::chrono::milliseconds(300);
        RepairPacer::Policy pacing;
        std::chrono::milliseconds flushSpacing = std::chrono::seconds(10);
        // Long enough for most answers that were on their way to forgotten flows to arrive.
        std::chrono::milliseconds sweepAgain = std::chrono::seconds(2);
        // A probe that told nothing (its query crowded out by a flood) is sent again this soon.
        std::chrono::milliseconds crowdedAgain = std::chrono::seconds(2);
    };

    CapturingProvider(Provider& proxy, DnsCapture& capture, CaptureCheck& check, Environment environment,
                      QObject* parent = nullptr);

    QCoro::Task<QString> start() override;
    QCoro::Task<> stop(int reason) override;
    QCoro::Task<> sleep() override { return m_proxy.sleep(); }
    void wake() override;

    // A change of the network path: a probe once the routes settled, a check once the machine
    // has settled on its new resolvers.
    void pathChanged();
    // A change of the ruleset (see RulesetMonitor): the table and the path of DNS looked at now.
    void rulesetChanged();

signals:
    // A start placed the capture (or could not: its report says why), before its checks.
    void placed();

private:
    // One look's outcome; `look` orders them, so a late answer never overrides a newer one.
    struct Look {
        quint64 look = 0;
        QString problem;
    };

    QCoro::Task<> verify();
    QCoro::Task<> inspect();
    void attachSockets(const DnsCapture::Targets& targets);
    // Puts the table back when it is not there as placed; `paced`: only as the pacer allows.
    void ensurePlaced(bool paced);
    void placeNow();
    void takeProbe(quint64 look, const CaptureCheck::ProbeOutcome& outcome);
    void update();
    void publish(QString problem);
    void flushSoon();
    // Conntrack entries of DNS flows that went around the capture, deleted so their next query
    // is brought to the proxy. One sweep at a time: one asked for meanwhile follows it. A sweep
    // that forgot flows is followed by another after `sweepAgain`, for the answers that were on
    // their way to them.
    QCoro::Task<> forgetUncapturedFlows();

    Provider& m_proxy;
    DnsCapture& m_capture;
    CaptureCheck& m_check;
    Environment m_env;
    bool m_serving = false;
    bool m_placedOnce = false;
    QString m_placeProblem; // why the table is not (reliably) in place; empty: it is
    bool m_fighting = false; // another program keeps removing the table
    Look m_probe;            // the packet path's last probe
    Look m_full;             // the last look-up through the system resolver
    quint64 m_looks = 0;
    quint64 m_failedProbe = 0; // the look of the last probe that failed
    bool m_passing = false;    // what was last published passed the checks
    QString m_uncaptured; // why a family is left uncaptured; empty: none is
    RunOnce m_verifications;
    bool m_backstop = false; // the next check is the timer's
    RunOnce m_inspections;
    RunOnce m_sweeps;
    std::stop_source m_sweepStop; // asked to stop when the capture is removed
    std::optional<QString> m_lastProblem; // none: nothing said since the start
    RepairPacer m_pacer;
    std::optional<RepairPacer::Clock::time_point> m_lastFlush;
    QTimer m_recheck;
    QTimer m_settle;
    QTimer m_routesSettle;
    QTimer m_paced;      // a placement held back by the pacer
    QTimer m_calm;       // the table has held long enough: the fight is over
    QTimer m_flushLater; // a flush held back by `flushSpacing`
    QTimer m_sweepAgain; // the sweep after one that forgot flows
    QTimer m_crowdedAgain; // the probe after one whose query was crowded out
    RulesetMonitor m_ruleset;
};

} // namespace quelmo
