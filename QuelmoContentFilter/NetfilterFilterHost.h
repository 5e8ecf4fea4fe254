#pragma once

#include "FilterDataProvider.h"
#include "NetfilterQueue.h"
#include "NetfilterRules.h"

#include <RepairPacer.h>

#include <QObject>

#include <chrono>
#include <map>
#include <optional>

namespace quelmo {

// What asked for a check of the rules.
enum class CheckCause {
    Timer,            // the regular check, on every iptables back end
    RulesetChanged,   // the kernel announced a change of its nftables ruleset
    TablesChanged,    // the legacy security tables read otherwise than at the last check, or changed again under a repair
};

// The Linux filter host: filter settings become an iptables and ip6tables chain of our own in the
// security table (see chainTable) whose queued SYNs get the provider's verdict, and go on through
// the rest of its OUTPUT when allowed (by a second chain of ours, which takes our mark bit off).
// SYNs to the DNS-over-TLS port are refused without asking the provider. Needs CAP_NET_ADMIN.
// Runs iptables with argument lists, and iptables-restore for the changes that must leave no
// moment without a filter.
// Placing, checking and removing the chains take turns: a check never races a start or a stop.
class NetfilterFilterHost : public QObject, public FilterHost {
    Q_OBJECT
public:
    explicit NetfilterFilterHost(NetfilterOptions options = {}, QObject* parent = nullptr);
    ~NetfilterFilterHost() override;

    // The provider asked for each queued flow; until one is set, every flow is allowed.
    void setProvider(const FilterDataProvider* provider) { m_provider = provider; }

    // Replaces whatever of ours is installed (leftovers of a killed run too) by `settings`;
    // a failure leaves nothing installed.
    QCoro::Task<QString> applySettings(FilterSettings settings) override;
    // Removes our chains (those of earlier versions in the filter table too) and unbinds the
    // queue. "" = nothing of ours is left, else why.
    QCoro::Task<QString> removeSettings();
    // Reads back every rule of our chains and the jump that must come first in the security
    // table's OUTPUT, compares them with what was placed, and mends what differs in one
    // transaction per family (a chain flushed, deleted or holding other rules; the jump gone or
    // behind another rule), touching nothing of another program's. A refilled chain gets the
    // optional rule (the exemption) again when it can be placed, and goes without it otherwise,
    // as at placing. "" = in place (or nothing applied), else why not. Never gives up: each check
    // mends again what differs, whatever the checks before found.
    QCoro::Task<QString> checkSettings(CheckCause cause = CheckCause::Timer);
    // Whether nothing was committed to the nftables ruleset since everything last read back in
    // place: an announced change is then our own last repair, and needs no check.
    bool unchangedSinceInPlace() const;
    // Whether the last check had to put anything back.
    bool lastCheckRepaired() const { return m_lastCheckRepaired; }
    // Another program may undo each repair at once (a rule put back ahead of our jump, a firewall
    // loading its file over and over): past a few repairs in a row, the next check of an
    // announced change waits this long, at most half a second, so the rules are back within a
    // second of the last of them. `repairHeld` ends such a series.
    std::chrono::milliseconds repairWait() const { return m_repairs.wait(RepairPacer::Clock::now()); }
    void repairHeld() { m_repairs.held(); }
    // Whether iptables writes nftables here, whose changes the kernel announces.
    QCoro::Task<bool> announcesChanges();
    // Where iptables is the legacy back end no change is announced: each placing and check then
    // keeps the kernel's copy of the security tables (read without a process), and
    // `legacyTablesChanged` says whether a table differs from it now, which costs next to
    // nothing and so can be asked often.
    void setLegacyTables(bool legacy) { m_legacy = legacy; }
    bool legacyTablesChanged() const;

    const NetfilterOptions& options() const { return m_options; }

signals:
    void turnEnded();

private:
    struct CommandResult {
        bool ok = false;
        QString error;    // the command and what it said
        QString output;
    };
    // A family's chain as planned, the rules it was placed with (without an optional rule that
    // failed) and how the kernel listed it then.
    struct Placed {
        NetfilterChain chain;
        QList<NetfilterRule> rules;
        NetfilterWanted wanted;
    };
    class Turn;
    QCoro::Task<> takeTurn();
    void endTurn();

    QCoro::Task<CommandResult> run(QString program, QStringList arguments, QByteArray input = {});
    QCoro::Task<CommandResult> list(IpFamily family);
    QCoro::Task<CommandResult> restore(IpFamily family, const NetfilterChange& change);
    QCoro::Task<CommandResult> restoreChain(const NetfilterChain& planned, NetfilterChange change, QList<NetfilterRule>& rules);
    QCoro::Task<QString> place(const NetfilterChain& chain, Placed& placed);
    QCoro::Task<QString> removeChains();
    QCoro::Task<QString> removeChain(IpFamily family, const QString& table);
    void noteRepair(const QStringList& programs);
    void logRepairError(const QString& error);
    void keepLegacyTable(IpFamily family);

    NetfilterOptions m_options;
    const FilterDataProvider* m_provider = nullptr;
    NetfilterQueue m_queue;
    bool m_busy = false;
    std::optional<QList<Placed>> m_placed;
    bool m_lastCheckRepaired = false;
    bool m_legacy = false;
    // Each family's legacy security table as read just before the last listing of it.
    std::map<IpFamily, QByteArray> m_legacyTables;
    // The nftables generation at which everything last read back in place.
    std::optional<quint32> m_inPlaceGeneration;
    // Paces the repairs and notes them at most once a minute.
    RepairPacer m_repairs{{.atOnce = 3,
                           .firstWait = std::chrono::milliseconds(250),
                           .longestWait = std::chrono::milliseconds(500)}};
    // A repair that keeps failing is tried again and again: its error is logged when it is new,
    // else once a minute.
    QString m_lastError;
    // Whether the optional rule is left out, and that was logged.
    bool m_optionalLeftOut = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastErrorLogged;
};

} // namespace quelmo
