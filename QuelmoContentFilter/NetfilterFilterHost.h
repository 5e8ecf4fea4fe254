#pragma once

#include "FilterDataProvider.h"
#include "NetfilterQueue.h"
#include "NetfilterRules.h"

#include <QMap>
#include <QObject>

#include <optional>

namespace quelmo {

// The Linux filter host: filter settings become an iptables and ip6tables chain of our own whose
// queued SYNs get the provider's verdict. Needs CAP_NET_ADMIN. Runs iptables with argument lists.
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
    // Removes our chains and unbinds the queue. "" = nothing of ours is left, else why.
    QCoro::Task<QString> removeSettings();
    // Reads back every rule of our chains and the jump that must come first in OUTPUT, compares
    // them with what the kernel held once they were placed, and places them all again when
    // anything differs (a chain flushed or deleted, a rule gone, another rule ahead of the jump).
    // "" = in place (or nothing applied), else why they could not be put back.
    QCoro::Task<QString> checkSettings();

    const NetfilterOptions& options() const { return m_options; }

signals:
    void turnEnded();

private:
    struct CommandResult {
        bool ok = false;
        QString error;    // the command and what it said
        QString output;
    };
    class Turn;
    QCoro::Task<> takeTurn();
    void endTurn();

    QCoro::Task<CommandResult> run(IpFamily family, QStringList arguments);
    QCoro::Task<QString> place(const NetfilterPlan& plan);
    QCoro::Task<QString> removeChains();
    QCoro::Task<QString> removeChain(IpFamily family);
    QCoro::Task<std::optional<QString>> readBack(IpFamily family);

    NetfilterOptions m_options;
    const FilterDataProvider* m_provider = nullptr;
    NetfilterQueue m_queue;
    bool m_busy = false;
    // What applySettings placed, and each family's rules as the kernel listed them right after.
    std::optional<NetfilterPlan> m_placed;
    QMap<IpFamily, std::optional<QString>> m_readBack;
};

} // namespace quelmo
