#include "NetfilterFilterHost.h"

#include <Logger.h>

#include <QCoroProcess>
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

QCoro::Task<QString> NetfilterFilterHost::applySettings(FilterSettings settings)
{
    const NetfilterPlan plan = installPlan(settings, m_options);
    if (!plan.error.isEmpty())
        co_return plan.error;

    co_await removeSettings();
    // The reader is bound before the chain exists: with --queue-bypass, a SYN queued to an
    // unbound queue would pass unchecked.
    if (QString error = m_queue.open(m_options.queueNumber, m_options.rejectMark, m_options.queueLength); !error.isEmpty())
        co_return error;

    for (const NetfilterCommand& command : plan.commands) {
        const CommandResult result = co_await run(command.family, command.arguments);
        if (!result.ok && command.optional) {
            // Without the exemption the filter still stands; only the DNS proxy's fallback to a
            // listed public resolver is refused then.
            log().error(QStringLiteral("Connections of cgroup %1 are filtered too: %2").arg(m_options.exemptCgroup, result.error));
        } else if (!result.ok) {
            co_await removeSettings();
            co_return result.error;
        }
    }
    co_return QString();
}

QCoro::Task<QString> NetfilterFilterHost::removeSettings()
{
    QString error = co_await removeChain(IpFamily::IPv4);
    const QString ipv6Error = co_await removeChain(IpFamily::IPv6);
    if (error.isEmpty())
        error = ipv6Error;
    m_queue.close();
    co_return error;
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
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!co_await qCoro(process).start(program, arguments, QIODevice::ReadOnly, commandTimeout))
        co_return CommandResult{false, QStringLiteral("%1: %2").arg(commandLine, process.errorString())};
    if (!co_await qCoro(process).waitForFinished(commandTimeout)) {
        process.kill();
        process.waitForFinished();
        co_return CommandResult{false, QStringLiteral("%1: timed out").arg(commandLine)};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        const QString output = QString::fromLocal8Bit(process.readAll()).trimmed();
        co_return CommandResult{false, QStringLiteral("%1: %2").arg(commandLine, output.isEmpty() ? QStringLiteral("failed") : output)};
    }
    co_return CommandResult{true, {}};
}

} // namespace quelmo
