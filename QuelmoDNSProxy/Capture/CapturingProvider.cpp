#include "CapturingProvider.h"

#include "Logger.h"
#include "OffLoop.h"

#include <QPointer>

#include <utility>

namespace quelmo {

namespace {

using Clock = RepairPacer::Clock;

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("provider"));
    return logger;
}

QString unplaced(const QString& error)
{
    return QStringLiteral("the rules that bring DNS queries to the proxy could not be placed (%1)").arg(error);
}

QString removedOverAndOver()
{
    return QStringLiteral("another program keeps removing the rules that bring DNS queries to the proxy; they are placed again "
                          "every few seconds");
}

} // namespace

CapturingProvider::CapturingProvider(Provider& proxy, DnsCapture& capture, CaptureCheck& check, Environment environment,
                                     QObject* parent)
    : QObject(parent)
    , m_proxy(proxy)
    , m_capture(capture)
    , m_check(check)
    , m_env(std::move(environment))
    , m_pacer(m_env.pacing)
{
    m_recheck.setInterval(m_env.recheck);
    connect(&m_recheck, &QTimer::timeout, this, [this] {
        m_backstop = true;
        verify();
    });
    m_settle.setSingleShot(true);
    m_settle.setInterval(m_env.pathSettle);
    connect(&m_settle, &QTimer::timeout, this, [this] { verify(); });
    m_routesSettle.setSingleShot(true);
    m_routesSettle.setInterval(m_env.routesSettle);
    connect(&m_routesSettle, &QTimer::timeout, this, [this] { inspect(); });
    m_paced.setSingleShot(true);
    connect(&m_paced, &QTimer::timeout, this, [this] { inspect(); });
    // Twice the longest pause between placements with the table still whole: whoever kept
    // removing it has stopped.
    m_calm.setSingleShot(true);
    m_calm.setInterval(2 * m_env.pacing.longestWait);
    connect(&m_calm, &QTimer::timeout, this, [this] {
        m_fighting = false;
        inspect();
    });
    m_flushLater.setSingleShot(true);
    connect(&m_flushLater, &QTimer::timeout, this, [this] {
        if (m_serving)
            flushSoon();
    });
    m_sweepAgain.setSingleShot(true);
    m_sweepAgain.setInterval(m_env.sweepAgain);
    connect(&m_sweepAgain, &QTimer::timeout, this, [this] {
        if (m_serving)
            forgetUncapturedFlows();
    });
    m_crowdedAgain.setSingleShot(true);
    m_crowdedAgain.setInterval(m_env.crowdedAgain);
    connect(&m_crowdedAgain, &QTimer::timeout, this, [this] { inspect(); });
    connect(&m_ruleset, &RulesetMonitor::changed, this, &CapturingProvider::rulesetChanged);
}

QCoro::Task<QString> CapturingProvider::start()
{
    QPointer self(this);
    const QString error = co_await m_proxy.start();
    if (!self || !error.isEmpty())
        co_return error;
    // The proxy answers from here on: only now may queries be brought to it.
    m_serving = true;
    m_placedOnce = false;
    m_placeProblem.clear();
    m_fighting = false;
    m_probe = {};
    m_full = {};
    m_looks = 0;
    m_failedProbe = 0;
    m_passing = false;
    m_backstop = false;
    m_lastProblem.reset();
    m_pacer = RepairPacer(m_env.pacing);
    m_lastFlush.reset();
    m_sweepStop = std::stop_source();
    const DnsCapture::Targets targets = m_env.listeners();
    m_capture.setTargets(targets);
    attachSockets(targets);
    // Without it (logged) the timer and the path changes are left to notice a removed table.
    m_ruleset.start();
    // Its IPv4 half still goes in: what can be captured is, and the state says what is not.
    m_uncaptured = !targets.ipv6 && m_env.hasIPv6 && m_env.hasIPv6()
                       ? QStringLiteral("IPv6 queries are not captured: the proxy could not listen on IPv6 (see its log)")
                       : QString();
    // Placed before the checks, which may wait on the network: what waits for the machine's name
    // resolution waits for this alone.
    ensurePlaced(false);
    emit placed();
    co_await verify();
    if (self && m_serving)
        m_recheck.start();
    co_return QString();
}

QCoro::Task<> CapturingProvider::stop(int reason)
{
    m_serving = false;
    for (QTimer* timer : {&m_recheck, &m_settle, &m_routesSettle, &m_paced, &m_calm, &m_flushLater, &m_sweepAgain})
        timer->stop();
    m_ruleset.cancel();
    // A sweep under way forgets nothing more: without the table every flow is as it should be.
    m_sweepStop.request_stop();
    // The programs go first: no query may be sent to the proxy's address once it stops answering.
    if (m_env.detachSockets)
        m_env.detachSockets();
    // Placing is synchronous, so no placement can still be under way to outlive this removal.
    const QString error = m_capture.remove();
    if (error.isEmpty())
        log().info(QStringLiteral("The machine's DNS is no longer brought to the proxy"));
    else
        log().error(QStringLiteral("Cannot remove the DNS capture: %1").arg(error));
    co_await m_proxy.stop(reason);
}

void CapturingProvider::attachSockets(const DnsCapture::Targets& targets)
{
    if (!m_env.attachSockets)
        return;
    if (const QString error = m_env.attachSockets(targets); error.isEmpty())
        log().info(QStringLiteral("DNS queries are brought to the proxy at the socket layer"));
    else
        log().error(QStringLiteral("DNS queries cannot be brought to the proxy at the socket layer (%1): the firewall table alone "
                                   "brings them, and beside a VPN or for a socket held to a device their answers may be lost")
                        .arg(error));
}

void CapturingProvider::wake()
{
    m_proxy.wake();
    if (m_serving)
        m_settle.start();
}

void CapturingProvider::pathChanged()
{
    if (!m_serving)
        return;
    m_routesSettle.start();
    m_settle.start();
}

void CapturingProvider::rulesetChanged()
{
    if (m_serving)
        inspect();
}

void CapturingProvider::ensurePlaced(bool paced)
{
    if (m_capture.isPlaced()) {
        m_placeProblem = m_fighting ? removedOverAndOver() : QString();
        return;
    }
    if (const auto wait = m_pacer.wait(Clock::now()); paced && wait > std::chrono::milliseconds(0)) {
        // Removed again right after the last placements: it goes back after a pause, and until
        // the remover stops the state says so.
        m_fighting = true;
        m_placeProblem = removedOverAndOver();
        m_calm.start();
        if (!m_paced.isActive())
            m_paced.start(wait);
        return;
    }
    placeNow();
}

void CapturingProvider::placeNow()
{
    // Missing, flushed, changed or never placed: placed whole again. Every attempt counts for
    // the pacer, the ones another program undid before they could be read back too.
    const bool again = m_placedOnce;
    const std::optional<RepairPacer::Note> note = again ? m_pacer.repaired(Clock::now()) : std::nullopt;
    if (m_fighting)
        m_calm.start();
    if (const QString error = m_capture.place(); !error.isEmpty()) {
        m_placeProblem = m_fighting ? removedOverAndOver() : unplaced(error);
        return;
    }
    m_placedOnce = true;
    m_placeProblem = m_fighting ? removedOverAndOver() : QString();
    // A flow that began while the table was missing keeps going around it until forgotten.
    forgetUncapturedFlows();
    if (!again) {
        log().info(QStringLiteral("The machine's DNS is brought to the proxy"));
    } else if (note) {
        QString line = QStringLiteral("The DNS capture was missing or changed; it is placed again");
        if (note->unnoted > 0)
            line += QStringLiteral(" (it was placed again %1 more times since the last note)").arg(note->unnoted);
        log().info(line);
    }
    // Answers cached while it was missing never went through the proxy.
    flushSoon();
}

QCoro::Task<> CapturingProvider::forgetUncapturedFlows()
{
    if (!m_sweeps.begin())
        co_return;
    QPointer self(this);
    do {
        // Off the loop that answers queries: the kernel walks its whole table, however it filters.
        const auto work = [targets = m_capture.targets(), stop = m_sweepStop.get_token()] {
            return DnsCapture::forgetUncapturedFlows(targets, stop);
        };
        auto task = offLoop(work);
        const DnsCapture::FlowSweep sweep = co_await task;
        if (!self)
            co_return;
        if (!sweep.error.isEmpty())
            log().error(QStringLiteral("Cannot forget the DNS flows that went around the capture: %1").arg(sweep.error));
        else if (sweep.forgotten > 0) {
            log().info(QStringLiteral("%1 DNS flows that went around the capture are captured from their next query").arg(sweep.forgotten));
            if (m_serving)
                m_sweepAgain.start();
        }
    } while (m_sweeps.again(m_serving));
}

void CapturingProvider::flushSoon()
{
    if (!m_env.flushSystemDNSCache)
        return;
    const auto now = Clock::now();
    if (!m_lastFlush || now - *m_lastFlush >= m_env.flushSpacing) {
        m_lastFlush = now;
        m_flushLater.stop();
        // Nothing waits for it: every check asks a name no cache holds.
        m_env.flushSystemDNSCache();
        return;
    }
    // Placed again soon after the last flush: one more flush once the spacing allows, for all of them.
    if (!m_flushLater.isActive())
        m_flushLater.start(std::chrono::ceil<std::chrono::milliseconds>(*m_lastFlush + m_env.flushSpacing - now));
}

void CapturingProvider::takeProbe(quint64 look, const CaptureCheck::ProbeOutcome& outcome)
{
    // A query crowded out by others' proves nothing: what was known stands until a probe tells.
    if (outcome.crowded && outcome.problem.isEmpty()) {
        m_crowdedAgain.start();
        return;
    }
    if (look < m_probe.look)
        return;
    m_probe = {look, outcome.problem};
    if (!outcome.problem.isEmpty())
        m_failedProbe = look;
}

void CapturingProvider::update()
{
    if (!m_serving)
        return;
    QString problem;
    if (!m_placeProblem.isEmpty())
        problem = m_placeProblem;
    else if (!m_probe.problem.isEmpty())
        problem = m_probe.problem;
    else if (m_full.look == 0 || m_full.look < m_failedProbe)
        return; // a look-up is under way, made since the probe failed: it has the word
    else
        problem = m_full.problem;
    const bool passing = problem.isEmpty();
    // Flows that began while DNS went elsewhere (another program's redirect) keep going there.
    if (passing && !m_passing)
        forgetUncapturedFlows();
    m_passing = passing;
    publish(passing ? m_uncaptured : problem);
}

void CapturingProvider::publish(QString problem)
{
    if (!problem.isEmpty())
        problem = QString::fromLatin1(CaptureCheck::failurePrefix) + problem;
    if (m_env.report)
        m_env.report(problem);
    // Said when it changes: the check runs every few minutes.
    if (m_lastProblem != problem) {
        if (problem.isEmpty())
            log().info(QStringLiteral("The machine's DNS reaches the proxy"));
        else
            log().error(problem);
    }
    m_lastProblem = problem;
}

QCoro::Task<> CapturingProvider::inspect()
{
    if (!m_serving)
        co_return;
    if (!m_inspections.begin())
        co_return;
    QPointer self(this);
    do {
        ensurePlaced(true);
        if (m_placeProblem.isEmpty()) {
            const quint64 look = ++m_looks;
            const CaptureCheck::ProbeOutcome probe = co_await m_check.probe(m_capture.targets().ipv6.has_value());
            if (!self)
                co_return;
            if (!m_serving)
                continue; // to the loop's test, which ends the run
            takeProbe(look, probe);
            // The look-up through the system resolver says what a probe cannot: where queries go
            // when no probe could be sent, and whether what failed before (or never got as far as
            // a look-up, such as a placement at start) passes now.
            if (!probe.tested || (probe.problem.isEmpty() && (!m_passing || !m_full.problem.isEmpty() || m_full.look < m_failedProbe)))
                verify();
        }
        update();
    } while (m_inspections.again(m_serving));
}

QCoro::Task<> CapturingProvider::verify()
{
    if (!m_verifications.begin())
        co_return;
    QPointer self(this);
    do {
        // The backstop is never held back.
        ensurePlaced(!std::exchange(m_backstop, false));
        if (m_placeProblem.isEmpty()) {
            const quint64 look = ++m_looks;
            // The probe first: where it fails, the look-up could only wait for time-outs to say so.
            const CaptureCheck::ProbeOutcome probe = co_await m_check.probe(m_capture.targets().ipv6.has_value());
            if (!self)
                co_return;
            takeProbe(look, probe);
            if (probe.problem.isEmpty()) {
                const CaptureCheck::ProbeOutcome lookup = co_await m_check.run();
                if (!self)
                    co_return;
                if (lookup.crowded)
                    m_crowdedAgain.start();
                else if (look > m_full.look)
                    m_full = {look, lookup.problem};
            }
        }
        if (m_serving)
            update();
    } while (m_verifications.again(m_serving));
}

} // namespace quelmo
