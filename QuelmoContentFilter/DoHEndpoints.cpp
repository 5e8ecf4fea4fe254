#include "DoHEndpoints.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

namespace quelmo {

namespace {

constexpr std::array<std::string_view, 28> ipv4List = {
    "8.8.8.8",        "8.8.4.4",         "1.1.1.1",         "1.0.0.1",         "1.1.1.2",
    "1.0.0.2",        "1.1.1.3",         "1.0.0.3",         "208.67.222.222",  "208.67.220.220",
    "208.67.222.123", "208.67.220.123",  "9.9.9.9",         "149.112.112.112", "9.9.9.10",
    "149.112.112.10", "45.90.28.0",      "45.90.30.0",      "94.140.14.14",    "94.140.15.15",
    "94.140.14.15",   "94.140.15.16",    "185.228.168.9",   "185.228.169.9",   "185.228.168.168",
    "185.228.169.168", "8.26.56.26",     "8.20.247.20",
};

constexpr std::array<std::string_view, 14> ipv6List = {
    "2001:4860:4860::8888", "2001:4860:4860::8844", "2606:4700:4700::1111", "2606:4700:4700::1001",
    "2606:4700:4700::1112", "2606:4700:4700::1002", "2606:4700:4700::1113", "2606:4700:4700::1003",
    "2620:fe::fe",          "2620:fe::9",           "2620:fe::10",          "2620:fe::fe:10",
    "2620:119:35::35",      "2620:119:53::53",
};

const std::unordered_set<std::string_view>& ipv4Set()
{
    static const std::unordered_set<std::string_view> set(ipv4List.begin(), ipv4List.end());
    return set;
}

// The listed IPv6 addresses are constants, so their canonical forms are computed once rather
// than on every flow.
const std::vector<std::string>& normalizedIPv6List()
{
    static const std::vector<std::string> list = [] {
        std::vector<std::string> out;
        out.reserve(ipv6List.size());
        for (auto address : ipv6List)
            out.push_back(normalizeIPv6(address));
        return out;
    }();
    return list;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

} // namespace

std::span<const std::string_view> blockedIPv4Endpoints() { return ipv4List; }
std::span<const std::string_view> blockedIPv6Endpoints() { return ipv6List; }

std::string normalizeIPv6(std::string_view address)
{
    // Calls `visit(index, group)` for each ":"-separated group, empty ones included.
    const auto forEachGroup = [address](auto&& visit) {
        std::size_t index = 0;
        for (std::size_t start = 0;; ++index) {
            const std::size_t colon = address.find(':', start);
            visit(index, address.substr(start, colon == std::string_view::npos ? colon : colon - start));
            if (colon == std::string_view::npos)
                return;
            start = colon + 1;
        }
    };

    // The zeros go at the first empty group; the other empty groups are dropped.
    std::size_t firstEmpty = std::string_view::npos;
    std::size_t nonEmptyAfter = 0;
    forEachGroup([&](std::size_t index, std::string_view group) {
        if (firstEmpty == std::string_view::npos && group.empty())
            firstEmpty = index;
        else if (firstEmpty != std::string_view::npos && !group.empty())
            ++nonEmptyAfter;
    });

    std::string out;
    out.reserve(39);
    const auto append = [&out](std::string_view group) {
        if (!out.empty())
            out += ':';
        if (group.size() < 4)
            out.append(4 - group.size(), '0');
        std::transform(group.begin(), group.end(), std::back_inserter(out), asciiLower);
    };
    forEachGroup([&](std::size_t index, std::string_view group) {
        if (index == firstEmpty) {
            const auto missing = 8 - std::ptrdiff_t(firstEmpty) - std::ptrdiff_t(nonEmptyAfter);
            for (std::ptrdiff_t i = 0; i < missing; ++i)
                append("0");
        } else if (!group.empty()) {
            append(group);
        }
    });
    return out;
}

bool isBlockedDoHEndpoint(std::string_view host)
{
    const auto isBracket = [](char c) { return c == '[' || c == ']'; };
    while (!host.empty() && isBracket(host.front()))
        host.remove_prefix(1);
    while (!host.empty() && isBracket(host.back()))
        host.remove_suffix(1);

    if (ipv4Set().contains(host))
        return true;
    if (host.find(':') == std::string_view::npos)
        return false;
    const std::string normalized = normalizeIPv6(host);
    const auto& listed = normalizedIPv6List();
    return std::find(listed.begin(), listed.end(), normalized) != listed.end();
}

} // namespace quelmo
