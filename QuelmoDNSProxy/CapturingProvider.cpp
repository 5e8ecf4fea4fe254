#include "CapturingProvider.h"

#include "Logger.h"

#include <QPointer>

#include <utility>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("provider"));
    return logger;
}

QString unplaced(const QString& error)
{
    return QStringLiteral("the rules that bring DNS queries to the proxy could not be placed (%1)").arg(error);
}

} // namespace

CapturingProvider::CapturingProvider(Provider& proxy, DnsCapture& capture, CaptureCheck& check, Environment environment,
                                     QObject* parent)
    : QObject(parent)
    , m_proxy(proxy)
    , m_capture(capture)
    , m_check(check)
    , m_env(std::move(environment))
{
    m_recheck.setInterval(m_env.recheck);
    connect(&m_recheck, &QTimer::timeout, this, [this] { verify(); });
    m_settle.setSingleShot(true);
    m_settle.setInterval(m_env.pathSettle);
    connect(&m_settle, &QTimer::timeout, this, [this] { verify(); });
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
    m_lastProblem = QString();
    const DnsCapture::Targets targets = m_env.listeners();
    m_capture.setTargets(targets);
    // Without it (logged) the timer and the path changes are left to notice a removed table.
    m_ruleset.start();
    // Its IPv4 half still goes in: what can be captured is, and the state says what is not.
    m_uncaptured = !targets.ipv6 && m_env.hasIPv6 && m_env.hasIPv6()
                       ? QStringLiteral("IPv6 queries are not captured: the proxy could not listen on IPv6 (see its log)")
                       : QString();
    co_await verify();
    if (self && m_serving)
        m_recheck.start();
    co_return QString();
}

QCoro::Task<> CapturingProvider::stop(int reason)
{
    m_serving = false;
    m_recheck.stop();
    m_settle.stop();
    m_ruleset.cancel();
    // Placing is synchronous, so no placement can still be under way to outlive this removal.
    const QString error = m_capture.remove();
    if (error.isEmpty())
        log().info(QStringLiteral("The machine's DNS is no longer brought to the proxy"));
    else
        log().error(QStringLiteral("Cannot remove the DNS capture: %1").arg(error));
    co_await m_proxy.stop(reason);
}

void CapturingProvider::wake()
{
    m_proxy.wake();
    if (m_serving)
        m_settle.start();
}

void CapturingProvider::pathChanged()
{
    if (m_serving)
        m_settle.start();
}

void CapturingProvider::rulesetChanged()
{
    if (!m_serving || m_capture.isPlaced())
        return;
    if (!m_verifying) {
        // Placing is the first thing it does, before this call returns.
        verify();
        return;
    }
    // A check is under way (it may wait for seconds on a look-up): the table goes back now, and
    // the check runs again once that one ends.
    if (const QString error = placeIfMissing(); !error.isEmpty())
        publish(unplaced(error));
    m_verifyAgain = true;
}

QString CapturingProvider::placeIfMissing()
{
    if (!m_serving || m_capture.isPlaced())
        return {};
    // Missing, flushed, changed or never placed: placed whole again.
    const bool again = m_placedOnce;
    if (const QString error = m_capture.place(); !error.isEmpty())
        return error;
    m_placedOnce = true;
    m_flushDue = true;
    if (again)
        log().info(QStringLiteral("The DNS capture was missing or changed; it is placed again"));
    else
        log().info(QStringLiteral("The machine's DNS is brought to the proxy"));
    return {};
}

QCoro::Task<QString> CapturingProvider::ensurePlaced()
{
    if (const QString error = placeIfMissing(); !error.isEmpty())
        co_return error;
    // Answers cached before the capture never went through the proxy.
    if (std::exchange(m_flushDue, false) && m_env.flushSystemDNSCache)
        co_await m_env.flushSystemDNSCache();
    co_return QString();
}

void CapturingProvider::publish(QString problem)
{
    if (!problem.isEmpty())
        problem = QString::fromLatin1(CaptureCheck::failurePrefix) + problem;
    if (m_env.report)
        m_env.report(problem);
    // Said when it changes: the check runs every few minutes.
    if (problem != m_lastProblem || m_lastProblem.isNull()) {
        if (problem.isEmpty())
            log().info(QStringLiteral("The machine's DNS reaches the proxy"));
        else
            log().error(problem);
    }
    m_lastProblem = problem;
}

QCoro::Task<> CapturingProvider::verify()
{
    if (m_verifying) {
        m_verifyAgain = true;
        co_return;
    }
    QPointer self(this);
    m_verifying = true;
    do {
        m_verifyAgain = false;
        QString problem;
        const QString placeError = co_await ensurePlaced();
        if (!self)
            co_return;
        if (!placeError.isEmpty())
            problem = unplaced(placeError);
        else
            problem = co_await m_check.run();
        if (!self)
            co_return;
        if (!m_serving)
            break;
        publish(problem.isEmpty() ? m_uncaptured : problem);
    } while (m_verifyAgain && m_serving);
    m_verifying = false;
}

} // namespace quelmo
