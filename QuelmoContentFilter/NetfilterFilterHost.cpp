#include "NetfilterFilterHost.h"

#include <Logger.h>

#include <QCoroProcess>
#include <QCoroSignal>
#include <QProcess>
#include <QStandardPaths>

namespace quelmo {

namespace {

constexpr auto commandTimeout = std::chrono::seconds(30);
// More jumps than this means something keeps adding them; stop rather than loop.
constexpr int maxJumpsRemoved = 32;

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.mac.contentfilter"), QStringLiteral("filter"));
    return logger;
}

QString executable(IpFamily family)
{
    const QString name = programName(family);
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

} // namespace

NetfilterFilterHost::NetfilterFilterHost(NetfilterOptions options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_queue([this](const FilterFlow& flow) {
        return m_provider ? m_provider->handleNewFlow(flow) : FilterVerdict::Allow;
    })
{
}

NetfilterFilterHost::~NetfilterFilterHost() = default;

// Held from the start of a change of the chains to its end, however the change returns.
class NetfilterFilterHost::Turn {
public:
    explicit Turn(NetfilterFilterHost& host) : m_host(host) {}
    ~Turn() { m_host.endTurn(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    NetfilterFilterHost& m_host;
};

QCoro::Task<> NetfilterFilterHost::takeTurn()
{
    while (m_busy)
        co_await qCoro(this, &NetfilterFilterHost::turnEnded);
    m_busy = true;
}

void NetfilterFilterHost::endTurn()
{
    m_busy = false;
    emit turnEnded();
}

QCoro::Task<QString> NetfilterFilterHost::applySettings(FilterSettings settings)
{
    const NetfilterPlan plan = installPlan(settings, m_options);
    if (!plan.error.isEmpty())
        co_return plan.error;

    co_await takeTurn();
    const Turn turn(*this);
    m_placed.reset();
    co_await removeChains();
    // The reader is bound before the chain exists: with --queue-bypass, a SYN queued to an
    // unbound queue would pass unchecked.
    if (QString error = m_queue.open(m_options.queueNumber, m_options.rejectMark, m_options.queueLength); !error.isEmpty())
        co_return error;
    if (QString error = co_await place(plan); !error.isEmpty()) {
        m_queue.close();
        co_return error;
    }
    m_placed = plan;
    co_return QString();
}

QCoro::Task<QString> NetfilterFilterHost::removeSettings()
{
    co_await takeTurn();
    const Turn turn(*this);
    m_placed.reset();
    const QString error = co_await removeChains();
    m_queue.close();
    co_return error;
}

QCoro::Task<QString> NetfilterFilterHost::checkSettings()
{
    co_await takeTurn();
    const Turn turn(*this);
    if (!m_placed)
        co_return QString();
    QStringList changed;
    for (IpFamily family : std::as_const(m_placed->families)) {
        const std::optional<QString> now = co_await readBack(family);
        const std::optional<QString>& placed = m_readBack[family];
        if (!now || !placed || *now != *placed)
            changed << programName(family);
    }
    if (changed.isEmpty())
        co_return QString();
    // Our jump goes back in front even of another program's rule: the chain only ever returns,
    // queues or rejects, so their rules still apply after it, while an accept ahead of it would
    // let every connection around the filter.
    log().notice(QStringLiteral("The filter's %1 rules were changed by another program; placing them again")
                     .arg(changed.join(QLatin1String(" and "))));
    co_await removeChains();
    const QString error = co_await place(*m_placed);
    if (!error.isEmpty())
        log().error(QStringLiteral("Cannot place the filter's rules again: %1").arg(error));
    co_return error;
}

// Every command of the plan; once all are in, what the kernel lists of them is kept for the
// checks. A failure removes what was placed.
QCoro::Task<QString> NetfilterFilterHost::place(const NetfilterPlan& plan)
{
    for (const NetfilterCommand& command : plan.commands) {
        const CommandResult result = co_await run(command.family, command.arguments);
        if (!result.ok && command.optional) {
            // Without the exemption the filter still stands; only the DNS proxy's fallback to a
            // listed public resolver is refused then.
            log().error(QStringLiteral("Connections of cgroup %1 are filtered too: %2").arg(m_options.exemptCgroup, result.error));
        } else if (!result.ok) {
            co_await removeChains();
            co_return result.error;
        }
    }
    m_readBack.clear();
    for (IpFamily family : plan.families)
        m_readBack[family] = co_await readBack(family);
    co_return QString();
}

// The family's chain rule by rule and the first rule of OUTPUT, as the kernel lists them; none
// when either cannot be listed (the chain is gone, OUTPUT is empty).
QCoro::Task<std::optional<QString>> NetfilterFilterHost::readBack(IpFamily family)
{
    const CommandResult chain = co_await run(family, chainListArguments(m_options));
    if (!chain.ok)
        co_return std::nullopt;
    const CommandResult first = co_await run(family, firstOutputRuleArguments());
    if (!first.ok)
        co_return std::nullopt;
    co_return chain.output + first.output;
}

QCoro::Task<QString> NetfilterFilterHost::removeChains()
{
    QString error = co_await removeChain(IpFamily::IPv4);
    const QString ipv6Error = co_await removeChain(IpFamily::IPv6);
    co_return error.isEmpty() ? ipv6Error : error;
}

QCoro::Task<QString> NetfilterFilterHost::removeChain(IpFamily family)
{
    for (int i = 0; i < maxJumpsRemoved; ++i) {
        if (!(co_await run(family, jumpDeleteArguments(m_options))).ok)
            break;
    }
    co_await run(family, chainFlushArguments(m_options));
    const CommandResult deleted = co_await run(family, chainDeleteArguments(m_options));
    // Deleting fails too when there is no chain, which is the state we want.
    if (!deleted.ok && (co_await run(family, chainListArguments(m_options))).ok)
        co_return deleted.error;
    co_return QString();
}

QCoro::Task<NetfilterFilterHost::CommandResult> NetfilterFilterHost::run(IpFamily family, QStringList arguments)
{
    const QString program = executable(family);
    const QString commandLine = programName(family) + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    if (program.isEmpty())
        co_return CommandResult{false, QStringLiteral("%1 is not installed").arg(programName(family))};

    QProcess process;
    if (!co_await qCoro(process).start(program, arguments, QIODevice::ReadOnly, commandTimeout))
        co_return CommandResult{false, QStringLiteral("%1: %2").arg(commandLine, process.errorString())};
    if (!co_await qCoro(process).waitForFinished(commandTimeout)) {
        process.kill();
        process.waitForFinished();
        co_return CommandResult{false, QStringLiteral("%1: timed out").arg(commandLine)};
    }
    // Listings are compared: only what the command printed, not the warnings it gave besides.
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString said = (QString::fromLocal8Bit(process.readAllStandardError()) + output).trimmed();
        co_return CommandResult{false, QStringLiteral("%1: %2").arg(commandLine, said.isEmpty() ? QStringLiteral("failed") : said), output};
    }
    co_return CommandResult{true, {}, output};
}

} // namespace quelmo
