#include "LegacyFilterTable.h"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
// Before the kernel's headers, which then leave out what it defines.
#include <netinet/in.h>

#include <linux/netfilter_ipv4/ip_tables.h>
#include <linux/netfilter_ipv6/ip6_tables.h>

namespace quelmo {

namespace {

template<typename GetInfo, typename GetEntries, typename Entry>
QByteArray readTable(int domain, int level, int getInfo, int getEntries)
{
    const QByteArray name = chainTable().toLatin1();
    const int fd = ::socket(domain, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0)
        return {};
    QByteArray table;
    // A change between the two questions makes the second fail (EAGAIN): ask again.
    for (int attempt = 0; attempt < 3 && table.isEmpty(); ++attempt) {
        GetInfo info{};
        std::strncpy(info.name, name.constData(), sizeof info.name - 1);
        socklen_t length = sizeof info;
        if (::getsockopt(fd, level, getInfo, &info, &length) != 0)
            break;

        const std::size_t header = offsetof(GetEntries, entrytable);
        QByteArray request(qsizetype(header + info.size), '\0');
        auto* entries = reinterpret_cast<GetEntries*>(request.data());
        std::strncpy(entries->name, name.constData(), sizeof entries->name - 1);
        entries->size = info.size;
        length = socklen_t(request.size());
        if (::getsockopt(fd, level, getEntries, entries, &length) != 0)
            continue;

        // The counters move with every packet; everything else stays until someone changes it.
        char* rules = request.data() + header;
        for (std::size_t at = 0; at + sizeof(Entry) <= info.size;) {
            decltype(Entry::next_offset) next = 0;
            std::memcpy(&next, rules + at + offsetof(Entry, next_offset), sizeof next);
            std::memset(rules + at + offsetof(Entry, counters), 0, sizeof(Entry::counters));
            if (next < sizeof(Entry))
                break;
            at += next;
        }
        table = QByteArray(reinterpret_cast<const char*>(&info), sizeof info) + request.mid(qsizetype(header));
    }
    ::close(fd);
    return table;
}

} // namespace

QByteArray legacyFilterTable(IpFamily family)
{
    if (family == IpFamily::IPv4)
        return readTable<ipt_getinfo, ipt_get_entries, ipt_entry>(AF_INET, IPPROTO_IP, IPT_SO_GET_INFO, IPT_SO_GET_ENTRIES);
    return readTable<ip6t_getinfo, ip6t_get_entries, ip6t_entry>(AF_INET6, IPPROTO_IPV6, IP6T_SO_GET_INFO, IP6T_SO_GET_ENTRIES);
}

} // namespace quelmo
