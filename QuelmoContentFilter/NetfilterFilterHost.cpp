#include "NetfilterFilterHost.h"

#include "LegacyFilterTable.h"
#include "RulesetGeneration.h"

#include <Logger.h>

#include <QCoroProcess>
#include <QCoroSignal>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>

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

QString executable(const QString& name)
{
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
        // DNS over TLS is refused whatever the address; the provider decides on HTTPS alone.
        const auto* socket = std::get_if<SocketFlow>(&flow);
        const auto* endpoint = socket && socket->remoteEndpoint ? std::get_if<HostEndpoint>(&*socket->remoteEndpoint) : nullptr;
        if (m_options.dnsOverTlsPort != 0 && endpoint && endpoint->port == std::to_string(m_options.dnsOverTlsPort))
            return FilterVerdict::Drop;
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
    m_inPlaceGeneration.reset();
    m_legacyTables.clear();
    co_await removeChains();
    // The reader is bound before the chain exists: with --queue-bypass, a SYN queued to an
    // unbound queue would pass unchecked.
    m_optionalLeftOut = false;
    if (QString error = m_queue.open(m_options.queueNumber, m_options.allowMark, m_options.queueLength); !error.isEmpty())
        co_return error;
    QList<Placed> placed;
    for (const NetfilterChain& chain : plan.chains) {
        Placed family;
        if (QString error = co_await place(chain, family); !error.isEmpty()) {
            co_await removeChains();
            m_queue.close();
            co_return error;
        }
        placed << family;
    }
    m_placed = placed;
    co_return QString();
}

QCoro::Task<QString> NetfilterFilterHost::removeSettings()
{
    co_await takeTurn();
    const Turn turn(*this);
    m_placed.reset();
    m_inPlaceGeneration.reset();
    const QString error = co_await removeChains();
    m_queue.close();
    co_return error;
}

QCoro::Task<QString> NetfilterFilterHost::checkSettings(CheckCause cause)
{
    co_await takeTurn();
    const Turn turn(*this);
    m_lastCheckRepaired = false;
    if (!m_placed)
        co_return QString();
    // Read before the listings: a change after it moves the generation on, and announces itself.
    const std::optional<quint32> generation = nftablesGeneration();
    // Nothing committed since everything read back in place: the announcement was of our own
    // last repair. (Legacy tables announce nothing and leave the generation as it is: their
    // checks always look.)
    if (cause == CheckCause::RulesetChanged && generation && generation == m_inPlaceGeneration)
        co_return QString();
    m_inPlaceGeneration.reset();
    // Kept before the listings too: a change after it shows at the next look.
    for (const Placed& placed : std::as_const(*m_placed))
        keepLegacyTable(placed.chain.family);

    QStringList problems;
    QList<std::pair<Placed*, NetfilterChange>> repairs;
    for (Placed& placed : *m_placed) {
        const CommandResult listed = co_await list(placed.chain.family);
        if (!listed.ok) {
            problems << listed.error;
            continue;
        }
        // A refill tries the plan whole: a cgroup back since can be exempted again.
        const NetfilterChange change = repairFor(parseListing(listed.output, m_options), placed.wanted, placed.chain.rules);
        if (change.needed())
            repairs << std::pair{&placed, change};
    }

    if (repairs.isEmpty()) {
        if (problems.isEmpty())
            m_inPlaceGeneration = generation;
        co_return problems.join(QLatin1String("; "));
    }

    m_lastCheckRepaired = true;
    QStringList programs;
    for (const auto& repair : std::as_const(repairs))
        programs << programName(repair.first->chain.family);
    noteRepair(programs);
    QList<std::pair<Placed*, bool>> repaired;   // and whether its rules changed
    for (const auto& [placed, change] : std::as_const(repairs)) {
        QList<NetfilterRule> rules = placed->rules;
        if (const CommandResult result = co_await restoreChain(placed->chain, change, rules); !result.ok) {
            logRepairError(result.error);
            problems << result.error;
        } else {
            repaired << std::pair{placed, rules != placed->rules};
            placed->rules = rules;
        }
        keepLegacyTable(placed->chain.family);
    }
    // Each repair is one commit: a generation moved on by exactly those means no one else
    // changed anything since the listings, and the announcements of the repairs need no look.
    const std::optional<quint32> afterRepairs = nftablesGeneration();
    const bool onlyOurs = generation && afterRepairs && *afterRepairs == *generation + quint32(repaired.size());
    for (const auto& [placed, rulesChanged] : std::as_const(repaired)) {
        const IpFamily family = placed->chain.family;
        // Our own chain and our jump must read back as placed now (another program may have put
        // a rule ahead of the jump meanwhile: the change it announces brings the next check).
        // When they do not, another program changed them again meanwhile (a firewall loading its
        // file once more): the caller looks again soon. A chain placed with other rules than
        // before (the exemption left out or back) is what later checks compare with.
        const CommandResult listed = co_await list(family);
        const NetfilterListing now = parseListing(listed.output, m_options);
        std::optional<NetfilterWanted> wanted = placed->wanted;
        if (rulesChanged)
            wanted = wantedAfterPlacing(now, placed->rules.size(), m_options);
        if (!listed.ok || !wanted || now.chain != wanted->chain || !now.output.contains(wanted->jump))
            problems << QStringLiteral("the %1 rules do not read back as placed after putting them back").arg(programName(family));
        else
            placed->wanted = *wanted;
    }
    if (problems.isEmpty() && onlyOurs)
        m_inPlaceGeneration = afterRepairs;
    co_return problems.join(QLatin1String("; "));
}

void NetfilterFilterHost::keepLegacyTable(IpFamily family)
{
    if (m_legacy)
        m_legacyTables[family] = legacyFilterTable(family);
}

bool NetfilterFilterHost::legacyTablesChanged() const
{
    if (!m_legacy || !m_placed)
        return false;
    for (const Placed& placed : std::as_const(*m_placed)) {
        const auto kept = m_legacyTables.find(placed.chain.family);
        if (kept == m_legacyTables.end() || kept->second != legacyFilterTable(placed.chain.family))
            return true;
    }
    return false;
}

bool NetfilterFilterHost::unchangedSinceInPlace() const
{
    const std::optional<quint32> generation = nftablesGeneration();
    return generation && generation == m_inPlaceGeneration;
}

QCoro::Task<bool> NetfilterFilterHost::announcesChanges()
{
    const QStringList arguments{QStringLiteral("-V")};
    const CommandResult version = co_await run(programName(IpFamily::IPv4), arguments);
    co_return version.ok && version.output.contains(QLatin1String("nf_tables"));
}

void NetfilterFilterHost::noteRepair(const QStringList& programs)
{
    const std::optional<RepairPacer::Note> due = m_repairs.repaired(RepairPacer::Clock::now());
    if (!due)
        return;
    // Our jump goes back in front even of another program's rule in the security table: the
    // chain only ever returns or queues, and allowed SYNs go on after it, so their rules still
    // apply, while an accept ahead of it would let every connection around the filter.
    QString note = QStringLiteral("The filter's %1 rules were changed by another program; placing them again")
                       .arg(programs.join(QLatin1String(" and ")));
    if (due->unnoted > 0)
        note += QStringLiteral(" (they were put back %1 more times since the last note)").arg(due->unnoted);
    log().notice(note);
}

void NetfilterFilterHost::logRepairError(const QString& error)
{
    constexpr auto repeatInterval = std::chrono::minutes(1);
    const auto now = std::chrono::steady_clock::now();
    if (error == m_lastError && m_lastErrorLogged && now - *m_lastErrorLogged < repeatInterval)
        return;
    log().error(QStringLiteral("Cannot place the filter's rules again: %1").arg(error));
    m_lastError = error;
    m_lastErrorLogged = now;
}

// Restores `change` to a chain planned as `planned`; a refill that fails while the plan holds an
// optional rule is tried again without it, as its cgroup may be gone. `rules` gets the rules the
// chain holds after a refill that succeeded.
QCoro::Task<NetfilterFilterHost::CommandResult> NetfilterFilterHost::restoreChain(const NetfilterChain& planned, NetfilterChange change,
                                                                                  QList<NetfilterRule>& rules)
{
    const CommandResult result = co_await restore(planned.family, change);
    if (!change.refill)
        co_return result;
    if (result.ok) {
        rules = *change.refill;
        if (std::any_of(rules.cbegin(), rules.cend(), [](const NetfilterRule& rule) { return rule.optional; }))
            m_optionalLeftOut = false;
        co_return result;
    }
    QList<NetfilterRule> without = *change.refill;
    if (without.removeIf([](const NetfilterRule& rule) { return rule.optional; }) == 0)
        co_return result;
    change.refill = without;
    const CommandResult second = co_await restore(planned.family, change);
    if (!second.ok)
        co_return second;
    rules = without;
    // Without the exemption the filter still stands; only the DNS proxy's fallback to a listed
    // public resolver is refused then. Said once, not at every repair.
    if (!m_optionalLeftOut)
        log().error(QStringLiteral("Connections of cgroup %1 are filtered too: %2").arg(m_options.exemptCgroup, result.error));
    m_optionalLeftOut = true;
    co_return second;
}

// The chain filled and the jump put first, in one transaction; then what the kernel lists of
// them is kept for the checks. A chain whose optional rule fails is placed without it.
QCoro::Task<QString> NetfilterFilterHost::place(const NetfilterChain& chain, Placed& placed)
{
    NetfilterChange change;
    change.refill = chain.rules;
    change.insertJump = true;
    QList<NetfilterRule> rules;
    if (const CommandResult result = co_await restoreChain(chain, change, rules); !result.ok)
        co_return result.error;

    keepLegacyTable(chain.family);
    const CommandResult listed = co_await list(chain.family);
    if (!listed.ok)
        co_return listed.error;
    const auto wanted = wantedAfterPlacing(parseListing(listed.output, m_options), rules.size(), m_options);
    if (!wanted)
        co_return QStringLiteral("%1 does not list the rules just placed").arg(programName(chain.family));
    placed = Placed{chain, rules, *wanted};
    co_return QString();
}

QCoro::Task<NetfilterFilterHost::CommandResult> NetfilterFilterHost::list(IpFamily family)
{
    return run(programName(family), listArguments());
}

QCoro::Task<NetfilterFilterHost::CommandResult> NetfilterFilterHost::restore(IpFamily family, const NetfilterChange& change)
{
    return run(restoreProgramName(family), restoreArguments(), restoreScript(change, m_options));
}

QCoro::Task<QString> NetfilterFilterHost::removeChains()
{
    QString error;
    for (const IpFamily family : {IpFamily::IPv4, IpFamily::IPv6}) {
        // An earlier version's chains, left by an update, would still switch other tools' rules off.
        for (const QString& table : {chainTable(), formerChainTable()}) {
            if (const QString failed = co_await removeChain(family, table); error.isEmpty())
                error = failed;
        }
    }
    co_return error;
}

QCoro::Task<QString> NetfilterFilterHost::removeChain(IpFamily family, const QString& table)
{
    for (int i = 0; i < maxJumpsRemoved; ++i) {
        if (!(co_await run(programName(family), jumpDeleteArguments(table, m_options))).ok)
            break;
    }
    // Ours first: while it names the pass chain, that one cannot go.
    const QStringList chains{m_options.chain, m_options.passChain()};
    for (const QString& chain : chains) {
        // Listing fails when there is no chain, which is the state we want.
        if (!(co_await run(programName(family), chainListArguments(table, chain))).ok)
            continue;
        co_await run(programName(family), chainFlushArguments(table, chain));
        if (const CommandResult deleted = co_await run(programName(family), chainDeleteArguments(table, chain)); !deleted.ok)
            co_return deleted.error;
    }
    co_return QString();
}

QCoro::Task<NetfilterFilterHost::CommandResult> NetfilterFilterHost::run(QString name, QStringList arguments, QByteArray input)
{
    const QString program = executable(name);
    const QString commandLine = name + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    if (program.isEmpty())
        co_return CommandResult{false, QStringLiteral("%1 is not installed").arg(name)};

    QProcess process;
    if (!co_await qCoro(process).start(program, arguments, QIODevice::ReadWrite, commandTimeout))
        co_return CommandResult{false, QStringLiteral("%1: %2").arg(commandLine, process.errorString())};
    process.write(input);
    process.closeWriteChannel();
    if (!co_await qCoro(process).waitForFinished(commandTimeout)) {
        process.kill();
        process.waitForFinished();
        co_return CommandResult{false, QStringLiteral("%1: timed out").arg(commandLine)};
    }
    // Listings are compared: only what the command printed, not the warnings it gave besides.
    const QString output = QString::fromLocal8Bit(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // On one line: iptables-restore puts its name on a line of its own before the reason.
        const QString said = (QString::fromLocal8Bit(process.readAllStandardError()) + output).simplified();
        co_return CommandResult{false, QStringLiteral("%1: %2").arg(commandLine, said.isEmpty() ? QStringLiteral("failed") : said), output};
    }
    co_return CommandResult{true, {}, output};
}

} // namespace quelmo
