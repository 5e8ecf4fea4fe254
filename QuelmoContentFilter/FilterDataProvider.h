#pragma once

#include "FilterFlow.h"

#include <QCoroTask>
#include <QString>

namespace quelmo {

// The system side a filter provider runs in: it installs the provider's settings and asks the
// provider for a verdict on each new flow those settings route to it.
class FilterHost {
public:
    virtual ~FilterHost() = default;
    // Installs the settings in place of any installed before. "" = applied, else why not.
    virtual QCoro::Task<QString> applySettings(FilterSettings settings) = 0;
};

// Base of a filter provider: started and stopped by its host, consulted for new flows.
class FilterDataProvider {
public:
    explicit FilterDataProvider(FilterHost& host) : m_host(host) {}
    virtual ~FilterDataProvider() = default;

    virtual QCoro::Task<QString> startFilter() = 0;   // "" = filtering, else the start error
    virtual QCoro::Task<> stopFilter(int reason) = 0;
    // Called for many flows at once, from any thread: must only read constants.
    virtual FilterVerdict handleNewFlow(const FilterFlow& flow) const = 0;

protected:
    QCoro::Task<QString> applySettings(FilterSettings settings) { return m_host.applySettings(std::move(settings)); }

private:
    FilterHost& m_host;
};

} // namespace quelmo
