#include "ContentFilterProvider.h"

#include "DoHEndpoints.h"

namespace quelmo {

namespace {

FilterRule outboundHttpsRule(std::string_view address, int prefix)
{
    NetworkRule network;
    network.remoteNetwork = {std::string(address), "443"};
    network.remotePrefix = prefix;
    network.localPrefix = 0;
    network.protocol = NetworkProtocol::TCP;
    network.direction = TrafficDirection::Outbound;
    return {network, FilterAction::FilterData};
}

QString text(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

} // namespace

ContentFilterProvider::ContentFilterProvider(FilterHost& host)
    : FilterDataProvider(host)
    , m_log(QStringLiteral("com.quelmo.mac.contentfilter"), QStringLiteral("filter"))
{
}

FilterSettings ContentFilterProvider::filterSettings()
{
    FilterSettings settings;
    for (const std::string_view address : blockedIPv4Endpoints())
        settings.rules.push_back(outboundHttpsRule(address, 32));
    for (const std::string_view address : blockedIPv6Endpoints())
        settings.rules.push_back(outboundHttpsRule(address, 128));
    settings.defaultAction = FilterAction::Allow;
    return settings;
}

QCoro::Task<QString> ContentFilterProvider::startFilter()
{
    const auto endpointCount = blockedIPv4Endpoints().size() + blockedIPv6Endpoints().size();
    m_log.info(QStringLiteral("Content filter starting — blocking %1 DoH endpoints").arg(endpointCount));

    const QString error = co_await applySettings(filterSettings());
    if (!error.isEmpty())
        m_log.error(QStringLiteral("Failed to apply filter settings: %1").arg(error));
    co_return error;
}

QCoro::Task<> ContentFilterProvider::stopFilter(int reason)
{
    m_log.info(QStringLiteral("Content filter stopping, reason: %1").arg(reason));
    co_return;
}

FilterVerdict ContentFilterProvider::verdictForFlow(const FilterFlow& flow) const
{
    const auto* socketFlow = std::get_if<SocketFlow>(&flow);
    if (!socketFlow || !socketFlow->remoteEndpoint)
        return FilterVerdict::Allow;
    const auto* endpoint = std::get_if<HostEndpoint>(&*socketFlow->remoteEndpoint);
    if (!endpoint)
        return FilterVerdict::Allow;

    if (endpoint->port == "443" && isBlockedDoHEndpoint(endpoint->hostname)) {
        m_log.notice(QStringLiteral("Blocked DoH connection to %1:%2").arg(text(endpoint->hostname), text(endpoint->port)));
        return FilterVerdict::Drop;
    }
    return FilterVerdict::Allow;
}

} // namespace quelmo
