// A slow link between two network namespaces, for tests (these kernels have no netem): a tun
// device made in each namespace, and every packet one side sends is handed to the other after
// half the round trip, both ways, acknowledgements and all.
//
//   delay_link NS_A DEV_A NS_B DEV_B RTT_MS
//
// Prints "ready" once both devices exist (the caller gives them addresses and brings them up).
// Each line "rtt MS" on standard input sets a new round trip from then on, answered by "rtt MS";
// the link ends with its input. A packet never overtakes one sent before it the same way, so a
// shorter round trip holds new packets behind older ones until those are through. What waits is
// bounded as a real link's queue is: past it a packet is dropped.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t maxQueuedBytes = 32u << 20;

struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
};

struct Direction {
    int from = -1;
    int to = -1;
    std::deque<Packet> queue;
    size_t queuedBytes = 0;
};

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "delay_link: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// A tun device made inside the named namespace; the descriptor works from any namespace.
int tunIn(const char* ns, const char* device)
{
    const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open((std::string("/run/netns/") + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (self < 0 || target < 0)
        die("cannot open the network namespace");
    if (::setns(target, CLONE_NEWNET) != 0)
        die("cannot enter the network namespace");
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        die("cannot open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, device, IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0)
        die("cannot make the tun device");
    if (::setns(self, CLONE_NEWNET) != 0)
        die("cannot go back to the first namespace");
    ::close(self);
    ::close(target);
    return fd;
}

void readAll(Direction& d, Clock::duration oneWay)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(d.from, buffer, sizeof buffer);
        if (n <= 0)
            return;
        if (d.queuedBytes + size_t(n) > maxQueuedBytes)
            continue;
        Clock::time_point due = Clock::now() + oneWay;
        if (!d.queue.empty())
            due = std::max(due, d.queue.back().due);
        d.queue.push_back(Packet{due, std::vector<char>(buffer, buffer + n)});
        d.queuedBytes += size_t(n);
    }
}

void deliverDue(Direction& d)
{
    const Clock::time_point now = Clock::now();
    while (!d.queue.empty() && d.queue.front().due <= now) {
        const Packet& p = d.queue.front();
        // A full device drops it, as a link would.
        [[maybe_unused]] const ssize_t written = ::write(d.to, p.bytes.data(), p.bytes.size());
        d.queuedBytes -= p.bytes.size();
        d.queue.pop_front();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: delay_link NS_A DEV_A NS_B DEV_B RTT_MS\n");
        return 2;
    }
    Clock::duration oneWay = std::chrono::milliseconds(std::atol(argv[5])) / 2;
    const int a = tunIn(argv[1], argv[2]);
    const int b = tunIn(argv[3], argv[4]);
    Direction ab{a, b, {}, 0};
    Direction ba{b, a, {}, 0};
    std::printf("ready\n");
    std::fflush(stdout);

    std::string input;
    for (;;) {
        Clock::time_point next = Clock::time_point::max();
        for (const Direction* d : {&ab, &ba}) {
            if (!d->queue.empty())
                next = std::min(next, d->queue.front().due);
        }
        int wait = -1;
        if (next != Clock::time_point::max())
            wait = int(std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count()));
        pollfd fds[] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (::poll(fds, 3, wait) < 0 && errno != EINTR)
            die("poll");
        if (fds[0].revents & POLLIN)
            readAll(ab, oneWay);
        if (fds[1].revents & POLLIN)
            readAll(ba, oneWay);
        if (fds[2].revents & (POLLIN | POLLHUP)) {
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n <= 0)
                return 0;
            input.append(chunk, size_t(n));
            for (size_t end; (end = input.find('\n')) != std::string::npos; input.erase(0, end + 1)) {
                long ms = 0;
                if (std::sscanf(input.c_str(), "rtt %ld", &ms) == 1 && ms >= 0) {
                    oneWay = std::chrono::milliseconds(ms) / 2;
                    std::printf("rtt %ld\n", ms);
                    std::fflush(stdout);
                }
            }
        }
        deliverDue(ab);
        deliverDue(ba);
    }
}
