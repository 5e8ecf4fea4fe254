#pragma once

#include "FilterDataProvider.h"

#include <Logger.h>

namespace quelmo {

// Drops outbound TCP connections to port 443 of the public DNS-over-HTTPS servers, so programs
// cannot resolve names around the DNS proxy. Stateless.
class ContentFilterProvider : public FilterDataProvider {
public:
    explicit ContentFilterProvider(FilterHost& host);

    QCoro::Task<QString> startFilter() override;
    QCoro::Task<> stopFilter(int reason) override;
    FilterVerdict handleNewFlow(const FilterFlow& flow) const override { return verdictForFlow(flow); }

    FilterVerdict verdictForFlow(const FilterFlow& flow) const;

    // The settings the filter applies: outbound TCP to port 443 of each listed address goes
    // through the provider; everything else is allowed by the host without asking, so no other
    // connection ever waits on this process, whether it runs, hangs or is gone.
    static FilterSettings filterSettings();

private:
    Logger m_log;
};

} // namespace quelmo
