// A DNS asker with the socket habits the capture must meet, one per run:
//   dns_asker [-c] [-b DEV | -u DEV | -r DEV] [-m MARK] [-t MS] [-x] SERVER[,SERVER…] NAME
// One UDP socket asks every SERVER for NAME's A record (all queries first, then the answers).
//   -c       connect to the (single) server first, then send and receive
//   -b DEV   SO_BINDTODEVICE
//   -u DEV   IP_UNICAST_IF / IPV6_UNICAST_IF
//   -r DEV   bind to the device, connect, unbind, send (a system resolver's way with a link)
//   -m MARK  SO_MARK
//   -t MS    how long to wait for each answer (default 3000)
//   -x       a zero byte after the question: malformed, yet a lenient server answers it
// Prints one line per answer, "from=ADDRESS a=ADDRESS" (what recvfrom said and the first A
// record), with " peer=ADDRESS" (getpeername) when connected; "none" for a missing answer.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool parseAddress(const std::string& text, sockaddr_storage& out, socklen_t& length)
{
    std::memset(&out, 0, sizeof out);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, text.c_str(), &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(53);
        length = sizeof(sockaddr_in);
        return true;
    }
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    const std::string::size_type percent = text.find('%');
    if (::inet_pton(AF_INET6, text.substr(0, percent).c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(53);
        if (percent != std::string::npos)
            in6->sin6_scope_id = ::if_nametoindex(text.c_str() + percent + 1);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

std::string show(const sockaddr_storage& address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
    else if (address.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
    const unsigned port = address.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
                                                       : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return std::string(text) + (port == 53 ? "" : "#" + std::to_string(port));
}

std::vector<unsigned char> query(unsigned id, const std::string& name)
{
    std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    std::string::size_type at = 0;
    while (at < name.size()) {
        std::string::size_type dot = name.find('.', at);
        if (dot == std::string::npos)
            dot = name.size();
        q.push_back(static_cast<unsigned char>(dot - at));
        q.insert(q.end(), name.begin() + long(at), name.begin() + long(dot));
        at = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});
    return q;
}

// The first A record of an answer, or its status.
std::string firstA(const unsigned char* reply, ssize_t size)
{
    if (size < 12)
        return "short";
    if ((reply[3] & 0x0f) != 0)
        return "rcode" + std::to_string(reply[3] & 0x0f);
    const int answers = (reply[6] << 8) | reply[7];
    ssize_t at = 12;
    while (at < size && reply[at] != 0)
        at += reply[at] + 1;
    at += 5;
    for (int i = 0; i < answers && at + 12 <= size; ++i) {
        at += (reply[at] & 0xc0) == 0xc0 ? 2 : 1; // a pointer (or the root)
        const int type = (reply[at] << 8) | reply[at + 1];
        const int length = (reply[at + 8] << 8) | reply[at + 9];
        at += 10;
        if (type == 1 && length == 4 && at + 4 <= size) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, reply + at, text, sizeof text);
            return text;
        }
        at += length;
    }
    return "noA";
}

} // namespace

int main(int argc, char** argv)
{
    bool connectFirst = false;
    std::string bindDevice, unicastDevice, resolvedDevice;
    unsigned mark = 0;
    int timeoutMs = 3000;
    bool trailingByte = false;
    int option;
    while ((option = ::getopt(argc, argv, "cb:u:r:m:t:x")) != -1) {
        switch (option) {
        case 'c': connectFirst = true; break;
        case 'b': bindDevice = optarg; break;
        case 'u': unicastDevice = optarg; break;
        case 'r': resolvedDevice = optarg; break;
        case 'm': mark = unsigned(std::strtoul(optarg, nullptr, 0)); break;
        case 't': timeoutMs = std::atoi(optarg); break;
        case 'x': trailingByte = true; break;
        default: return 2;
        }
    }
    if (optind + 2 != argc)
        return 2;
    std::vector<sockaddr_storage> servers;
    std::vector<socklen_t> lengths;
    for (std::string list = argv[optind]; !list.empty();) {
        const std::string::size_type comma = list.find(',');
        sockaddr_storage server;
        socklen_t length = 0;
        if (!parseAddress(list.substr(0, comma), server, length))
            return 2;
        servers.push_back(server);
        lengths.push_back(length);
        list = comma == std::string::npos ? std::string() : list.substr(comma + 1);
    }
    const std::string name = argv[optind + 1];
    const int family = servers[0].ss_family;
    const int fd = ::socket(family, SOCK_DGRAM, 0);
    if (fd < 0)
        return 3;
    if (mark != 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        return 3;
    const std::string device = !bindDevice.empty() ? bindDevice : resolvedDevice;
    if (!device.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size())) != 0)
        return 3;
    if (!unicastDevice.empty()) {
        const unsigned index = ::if_nametoindex(unicastDevice.c_str());
        const unsigned value = htonl(index); // both take it in network order
        if (::setsockopt(fd, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6, family == AF_INET ? IP_UNICAST_IF : IPV6_UNICAST_IF, &value,
                         sizeof value)
            != 0)
            return 3;
    }
    const bool connected = connectFirst || !resolvedDevice.empty();
    if (connected && ::connect(fd, reinterpret_cast<sockaddr*>(&servers[0]), lengths[0]) != 0)
        return 4;
    if (!resolvedDevice.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, "", 0) != 0)
        return 3;
    for (size_t i = 0; i < servers.size(); ++i) {
        std::vector<unsigned char> q = query(unsigned(0x5100 + i), name);
        if (trailingByte)
            q.push_back(0);
        const ssize_t sent = connected ? ::send(fd, q.data(), q.size(), 0)
                                       : ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&servers[i]), lengths[i]);
        if (sent < 0) {
            std::printf("send failed: %s\n", std::strerror(errno));
            return 5;
        }
    }
    std::vector<std::string> lines(servers.size(), "none");
    for (size_t got = 0; got < servers.size();) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, timeoutMs) <= 0)
            break;
        unsigned char reply[1500];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (size < 2)
            continue;
        const size_t index = size_t(((reply[0] << 8) | reply[1]) - 0x5100);
        if (index >= servers.size())
            continue;
        std::string line = "from=" + show(from) + " a=" + firstA(reply, size);
        if (connected) {
            sockaddr_storage peer{};
            socklen_t peerLength = sizeof peer;
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            line += " peer=" + show(peer);
        }
        lines[index] = line;
        ++got;
    }
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    ::close(fd);
    return 0;
}
