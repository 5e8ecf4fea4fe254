#pragma once

#include "FilterDataProvider.h"
#include "NetfilterQueue.h"
#include "NetfilterRules.h"

#include <QObject>

namespace quelmo {

// The Linux filter host: filter settings become an iptables and ip6tables chain of our own whose
// queued SYNs get the provider's verdict. Needs CAP_NET_ADMIN. Runs iptables with argument lists.
class NetfilterFilterHost : public QObject, public FilterHost {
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

    const NetfilterOptions& options() const { return m_options; }

private:
    struct CommandResult {
        bool ok = false;
        QString error;   // the command and what it said
    };
    QCoro::Task<CommandResult> run(IpFamily family, QStringList arguments);
    QCoro::Task<QString> removeChain(IpFamily family);

    NetfilterOptions m_options;
    const FilterDataProvider* m_provider = nullptr;
    NetfilterQueue m_queue;
};

} // namespace quelmo
