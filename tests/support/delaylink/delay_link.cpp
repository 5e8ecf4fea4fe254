// A slow link between two network namespaces, for tests (these kernels have no netem): a tun
// device made in each namespace, and every packet one side sends is handed to the other after
// half the round trip, both ways, acknowledgements and all.
//
//   delay_link NS_A DEV_A NS_B DEV_B RTT_MS
//
// Prints "ready" once both devices exist (the caller gives them addresses and brings them up).
// Lines on standard input change the link from then on, each answered by the same line:
//   rtt MS       the round trip
//   loss PCT     each packet is lost at random with this chance (percent), each way
//   hole MS      every packet is lost, both ways, for this long from now (a burst of total loss)
//   rate KBIT    each way carries at most this many kbit/s (0: no limit), packets queue behind
// The link ends with its input. A packet never overtakes one sent before it the same way, so a
// shorter round trip holds new packets behind older ones until those are through. What waits is
// bounded as a real link's queue is: past it a packet is dropped.
#include "CommandInput.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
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
    Clock::time_point lineFree; // when the rate limit lets the next packet onto the line
};

// What the link does to every packet, as the input last set it.
struct Shape {
    Clock::duration oneWay{};
    double loss = 0;                  // 0..1
    Clock::time_point holeEnd;        // everything is lost until then
    long rateKbit = 0;                // 0: unlimited
    std::mt19937 random{12345};       // the same losses run after run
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

void readAll(Direction& d, Shape& shape)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(d.from, buffer, sizeof buffer);
        if (n <= 0)
            return;
        const Clock::time_point now = Clock::now();
        if (d.queuedBytes + size_t(n) > maxQueuedBytes || now < shape.holeEnd)
            continue;
        if (shape.loss > 0 && std::uniform_real_distribution<double>(0, 1)(shape.random) < shape.loss)
            continue;
        Clock::time_point due = now + shape.oneWay;
        if (shape.rateKbit > 0) {
            // Onto the line once the packets before it are, then across it.
            const Clock::time_point onLine = std::max(now, d.lineFree);
            d.lineFree = onLine + std::chrono::microseconds(n * 8 * 1000 / shape.rateKbit);
            due = d.lineFree + shape.oneWay;
        }
        if (!d.queue.empty())
            due = std::max(due, d.queue.back().due);
        d.queue.push_back(Packet{due, std::vector<char>(buffer, buffer + n)});
        d.queuedBytes += size_t(n);
    }
}

void deliverDue(Direction& d, const Shape& shape)
{
    const Clock::time_point now = Clock::now();
    while (!d.queue.empty() && d.queue.front().due <= now) {
        const Packet& p = d.queue.front();
        // A full device drops it, as a link would; so does a hole, packets in flight and all.
        if (now >= shape.holeEnd) {
            [[maybe_unused]] const ssize_t written = ::write(d.to, p.bytes.data(), p.bytes.size());
        }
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
    Shape shape;
    shape.oneWay = std::chrono::milliseconds(std::atol(argv[5])) / 2;
    const int a = tunIn(argv[1], argv[2]);
    const int b = tunIn(argv[3], argv[4]);
    Direction ab{a, b, {}, 0, {}};
    Direction ba{b, a, {}, 0, {}};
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
            readAll(ab, shape);
        if (fds[1].revents & POLLIN)
            readAll(ba, shape);
        if ((fds[2].revents & (POLLIN | POLLHUP)) && !delaylink::readCommands(input, [&shape](const std::string& line) {
                long value = 0;
                double percent = 0;
                if (std::sscanf(line.c_str(), "rtt %ld", &value) == 1 && value >= 0)
                    shape.oneWay = std::chrono::milliseconds(value) / 2;
                else if (std::sscanf(line.c_str(), "loss %lf", &percent) == 1 && percent >= 0 && percent <= 100)
                    shape.loss = percent / 100;
                else if (std::sscanf(line.c_str(), "hole %ld", &value) == 1 && value >= 0)
                    shape.holeEnd = Clock::now() + std::chrono::milliseconds(value);
                else if (std::sscanf(line.c_str(), "rate %ld", &value) == 1 && value >= 0)
                    shape.rateKbit = value;
                else
                    return false;
                return true;
            }))
            return 0;
        deliverDue(ab, shape);
        deliverDue(ba, shape);
    }
}
