// A TCP relay for tests: a balancer that can lose its backend under open connections.
//
//   tcp_relay LISTEN_ADDRESS PORT TARGET_ADDRESS TARGET_PORT
//
// Prints "ready" once it listens. Each connection it takes is joined to a new one to the target
// and bytes go both ways. The line "wedge" on standard input wedges every connection open now:
// from then on what either side sends is read and dropped, so the client's kernel sees every byte
// acknowledged and never an answer; connections taken later are relayed as before. Answered by
// "wedge". The relay ends with its input. IPv4 only.
#include "CommandInput.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "tcp_relay: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in addressOf(const char* address, const char* port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(port)));
    if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) {
        std::fprintf(stderr, "tcp_relay: not an IPv4 address: %s\n", address);
        std::exit(2);
    }
    return a;
}

struct Pair {
    int client = -1;
    int server = -1;
    std::string toServer; // read from the client, not yet written
    std::string toClient;
    bool wedged = false;
    bool done = false;
    ~Pair()
    {
        for (const int fd : {client, server}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

// Moves what `from` has into `pending` (a wedged pair drops it); false once `from` is done.
bool pump(int from, std::string& pending, bool wedged)
{
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return false;
    if (n > 0 && !wedged)
        pending.append(buffer, size_t(n));
    return true;
}

bool drain(int to, std::string& pending)
{
    while (!pending.empty()) {
        const ssize_t n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR;
        pending.erase(0, size_t(n));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: tcp_relay LISTEN_ADDRESS PORT TARGET_ADDRESS TARGET_PORT\n");
        return 2;
    }
    const sockaddr_in listenAt = addressOf(argv[1], argv[2]);
    const sockaddr_in target = addressOf(argv[3], argv[4]);
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&listenAt), sizeof listenAt) != 0 || ::listen(listener, 64) != 0)
        die("cannot listen");
    std::printf("ready\n");
    std::fflush(stdout);

    std::vector<std::unique_ptr<Pair>> pairs;
    std::string input;
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        for (const auto& p : pairs) {
            // A side with bytes waiting for the other is not read until they went.
            fds.push_back({p->client, short((p->toServer.empty() ? POLLIN : 0) | (p->toClient.empty() ? 0 : POLLOUT)), 0});
            fds.push_back({p->server, short((p->toClient.empty() ? POLLIN : 0) | (p->toServer.empty() ? 0 : POLLOUT)), 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            die("poll");
        if ((fds[1].revents & (POLLIN | POLLHUP)) && !delaylink::readCommands(input, [&pairs](const std::string& line) {
                if (line != "wedge")
                    return false;
                for (const auto& p : pairs) {
                    p->wedged = true;
                    p->toServer.clear();
                    p->toClient.clear();
                }
                return true;
            }))
            return 0;
        for (size_t i = 0; i < pairs.size(); ++i) {
            Pair& p = *pairs[i];
            const short c = fds[2 + 2 * i].revents;
            const short s = fds[3 + 2 * i].revents;
            if ((c & (POLLIN | POLLHUP | POLLERR)) && !pump(p.client, p.toServer, p.wedged))
                p.done = true;
            if ((s & (POLLIN | POLLHUP | POLLERR)) && !pump(p.server, p.toClient, p.wedged))
                p.done = true;
            if (!drain(p.server, p.toServer) || !drain(p.client, p.toClient))
                p.done = true;
        }
        std::erase_if(pairs, [](const auto& p) { return p->done; });
        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client < 0)
                    break;
                auto p = std::make_unique<Pair>();
                p->client = client;
                p->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                // Connected before anything is relayed: the target is local to the relay.
                if (p->server < 0 || ::connect(p->server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
                    continue;
                ::fcntl(p->server, F_SETFL, O_NONBLOCK);
                pairs.push_back(std::move(p));
            }
        }
    }
}
