#pragma once

#include "FilterDataProvider.h"

#include <Logger.h>

namespace quelmo {

// Routes every outbound TCP connection to port 443 through itself and drops those to the public
// DNS-over-HTTPS servers, so programs cannot resolve names around the DNS proxy. Stateless.
class ContentFilterProvider : public FilterDataProvider {
public:
    explicit ContentFilterProvider(FilterHost& host);

    QCoro::Task<QString> startFilter() override;
    QCoro::Task<> stopFilter(int reason) override;
    FilterVerdict handleNewFlow(const FilterFlow& flow) const override { return verdictForFlow(flow); }

    FilterVerdict verdictForFlow(const FilterFlow& flow) const;

    // The settings the filter applies: outbound TCP to port 443 of every IPv4 and IPv6 address
    // goes through the provider; everything else is allowed.
    static FilterSettings filterSettings();

private:
    Logger m_log;
};

} // namespace quelmo
