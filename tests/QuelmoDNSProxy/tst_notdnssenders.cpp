#include "NotDnsSenders.h"

#include "Logger.h"

#include <gtest/gtest.h>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

UdpEndpoint endpoint(int n)
{
    return UdpEndpoint::from(QHostAddress(QStringLiteral("127.0.0.1")), quint16(1024 + n));
}

// Senders as the kernel would tell them, by port; the look-ups asked for, counted.
struct Machine {
    Clock::time_point now{};
    int lookUps = 0;
    std::function<NotDnsSenders::Sender(quint16 port)> owner = [](quint16) {
        return NotDnsSenders::Sender{65534, QStringLiteral("wireguard-go"), 4242};
    };
    NotDnsSenders senders{[this](const UdpEndpoint& from) -> std::optional<NotDnsSenders::Sender> {
                              ++lookUps;
                              return owner(from.port());
                          },
                          [this] { return now; }};
};

QStringList namingLines(const LogCapture& log)
{
    QStringList lines = log.messages();
    lines.removeIf([](const QString& line) { return !line.contains(QLatin1String("not DNS messages")); });
    return lines;
}

} // namespace

// Each program is named once, with its process and user; one whose program is not known by its user.
TEST(NotDnsSenders, NamesEachProgramOnce)
{
    LogCapture log;
    Machine machine;
    machine.owner = [](quint16 port) {
        return port == 1026 ? NotDnsSenders::Sender{1000, {}, 0} : NotDnsSenders::Sender{0, QStringLiteral("wireguard-go"), 4242};
    };
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < 3; ++n) {
            machine.senders.saw(endpoint(n));
            machine.now += 1s;
        }
    }
    EXPECT_EQ(machine.lookUps, 3); // each socket once
    EXPECT_EQ(namingLines(log),
              QStringList({QStringLiteral("Datagrams to port 53 that are not DNS messages are answered by the proxy and go nowhere else "
                                          "(a VPN whose server is on UDP port 53 does not connect while protection is on): wireguard-go (pid 4242, uid 0)"),
                           QStringLiteral("Datagrams to port 53 that are not DNS messages are answered by the proxy and go nowhere else "
                                          "(a VPN whose server is on UDP port 53 does not connect while protection is on): a program of uid 1000")}));
}

// Whatever one user sends from however many sockets and programs, the proxy looks up one sender
// a second, remembers a bounded number of them and names a bounded number of programs.
TEST(NotDnsSenders, AFloodCostsOneLookUpASecondAndBoundedLines)
{
    LogCapture log;
    Machine machine;
    for (int n = 0; n < 10000; ++n)
        machine.senders.saw(endpoint(n % 60000));
    EXPECT_EQ(machine.lookUps, 1);

    // A program of its own for every socket, a second apart: eight named, then one line more.
    machine.owner = [](quint16 port) { return NotDnsSenders::Sender{65534, QStringLiteral("p%1").arg(port), port}; };
    for (int n = 1; n <= 100; ++n) {
        machine.now += 1s;
        machine.senders.saw(endpoint(n));
    }
    EXPECT_EQ(machine.lookUps, 101);
    const QStringList lines = namingLines(log);
    EXPECT_EQ(lines.size(), NotDnsSenders::namesPerUser + 1);
    EXPECT_EQ(lines.last(), QStringLiteral("More programs of uid 65534 send datagrams to port 53 that are not DNS messages; they are no longer named"));

    // Senders looked up are remembered up to a bound: the oldest is looked up again after it.
    for (int n = 200; n < 200 + NotDnsSenders::sendersRemembered; ++n) {
        machine.now += 1s;
        machine.senders.saw(endpoint(n));
    }
    const int before = machine.lookUps;
    machine.now += 1s;
    machine.senders.saw(endpoint(1));
    EXPECT_EQ(machine.lookUps, before + 1);
}

// A program chooses its own name: it cannot start a line of the log's own.
TEST(NotDnsSenders, AProgramsNameStaysOnItsLine)
{
    LogCapture log;
    Machine machine;
    machine.owner = [](quint16) { return NotDnsSenders::Sender{65534, QStringLiteral("a\n[com.quel\r\t"), 7}; };
    machine.senders.saw(endpoint(0));
    EXPECT_EQ(namingLines(log).value(0).section(QStringLiteral(": "), -1), QStringLiteral("a?[com.quel?? (pid 7, uid 65534)"));
}

TEST(NotDnsSenders, ProgramsOfAllUsersAreNamedUpToABound)
{
    LogCapture log;
    Machine machine;
    machine.owner = [](quint16 port) { return NotDnsSenders::Sender{uint(port), QStringLiteral("vpn"), 1}; };
    for (int n = 0; n < int(NotDnsSenders::namesInAll) + 50; ++n) {
        machine.now += 1s;
        machine.senders.saw(endpoint(n));
    }
    EXPECT_EQ(machine.senders.named(), NotDnsSenders::namesInAll);
    const QStringList lines = namingLines(log);
    EXPECT_EQ(lines.size(), NotDnsSenders::namesInAll + 1);
    EXPECT_EQ(lines.last(), QStringLiteral("More programs send datagrams to port 53 that are not DNS messages; they are no longer named"));
}
