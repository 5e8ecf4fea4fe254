#pragma once

#include "ContentFilterConfig.h"
#include "ContentFilterProvider.h"
#include "NetfilterFilterHost.h"

#include <ProviderHost.h>

namespace quelmo {

// The content filter as the provider host runs it: the provider inside the netfilter host,
// whose settings are removed again when the provider stops.
class ContentFilterDaemon : public Provider {
public:
    explicit ContentFilterDaemon(const NetfilterOptions& options);

    QCoro::Task<QString> start() override;
    QCoro::Task<> stop(int reason) override;

    // Removes what a killed run may have left installed.
    QCoro::Task<> removeLeftovers();

private:
    NetfilterFilterHost m_host;
    ContentFilterProvider m_provider;
};

// The program: `quelmo-contentfilter [--config FILE] [--help]`.
int runContentFilterDaemon(int argc, char** argv);

} // namespace quelmo
