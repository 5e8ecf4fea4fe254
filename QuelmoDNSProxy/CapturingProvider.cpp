#include "CapturingProvider.h"

#include "Logger.h"

#include <QCoroSignal>
#include <QPointer>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("provider"));
    return logger;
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
}

QCoro::Task<QString> CapturingProvider::start()
{
    QPointer self(this);
    const QString error = co_await m_proxy.start();
    if (!self || !error.isEmpty())
        co_return error;
    // The proxy answers from here on: only now may queries be brought to it.
    m_serving = true;
    m_lastProblem = QString();
    m_capture.setCapturesIPv6(m_env.listensOnIPv6 && m_env.listensOnIPv6());
    co_await verify();
    if (self && m_serving)
        m_recheck.start();
    co_return QString();
}

QCoro::Task<> CapturingProvider::stop(int reason)
{
    QPointer self(this);
    m_serving = false;
    m_recheck.stop();
    m_settle.stop();
    // A placement under way finishes first, so that nothing it adds outlives the removal.
    while (m_changingRules) {
        co_await qCoro(this, &CapturingProvider::rulesChanged);
        if (!self)
            co_return;
    }
    m_changingRules = true;
    const QString error = co_await m_capture.remove();
    if (!self)
        co_return;
    m_changingRules = false;
    emit rulesChanged();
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

QCoro::Task<QString> CapturingProvider::ensurePlaced()
{
    QPointer self(this);
    m_changingRules = true;
    QString error;
    const bool placed = co_await m_capture.isPlaced();
    if (!self)
        co_return QString();
    if (!placed && m_serving) {
        error = co_await m_capture.place();
        if (!self)
            co_return QString();
        if (error.isEmpty())
            log().info(QStringLiteral("The machine's DNS is brought to the proxy"));
    }
    m_changingRules = false;
    emit rulesChanged();
    if (!placed && error.isEmpty() && m_serving && m_env.flushSystemDNSCache) {
        // Answers cached before the capture never went through the proxy.
        co_await m_env.flushSystemDNSCache();
    }
    co_return error;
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
            problem = QStringLiteral("the rules that bring DNS queries to the proxy could not be placed (%1)").arg(placeError);
        else
            problem = co_await m_check.run();
        if (!self)
            co_return;
        if (!m_serving)
            break;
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
    } while (m_verifyAgain && m_serving);
    m_verifying = false;
}

} // namespace quelmo
