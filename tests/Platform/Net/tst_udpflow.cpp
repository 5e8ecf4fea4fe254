#include "UdpFlow.h"

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QThread>
#include <QUdpSocket>

#include <gtest/gtest.h>

#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

using namespace quelmo;

namespace {

// The socket notifier wants an application object.
struct QtApplication : ::testing::Environment {
    int argc = 1;
    char name[8] = "udpflow";
    char* argv[1] = {name};
    std::unique_ptr<QCoreApplication> app;
    void SetUp() override { app = std::make_unique<QCoreApplication>(argc, argv); }
    void TearDown() override { app.reset(); }
};
[[maybe_unused]] const auto* application = ::testing::AddGlobalTestEnvironment(new QtApplication);

struct Received {
    QByteArray data;
    UdpEndpoint from;
};

QList<Received> readAll(UdpFlow& flow, int expected)
{
    QList<Received> got;
    for (int i = 0; i < 100 && got.size() < expected; ++i) {
        const QString error = flow.readDatagrams([&](QByteArrayView d, const UdpEndpoint& from) { got.append({d.toByteArray(), from}); });
        EXPECT_EQ(error, QString());
        if (got.size() < expected)
            QThread::msleep(20);
    }
    return got;
}

} // namespace

class UdpFlowTest : public ::testing::TestWithParam<QHostAddress::SpecialAddress> {};

TEST_P(UdpFlowTest, RepliesGoBackToEachSender)
{
    const QHostAddress loopback(GetParam());
    if (QUdpSocket probe; !probe.bind(loopback, 0))
        GTEST_SKIP() << "no " << qPrintable(loopback.toString()) << " on this machine";
    UdpFlow flow;
    ASSERT_EQ(flow.open(loopback, 0), QString());
    ASSERT_NE(flow.localPort(), 0);

    // Several clients, more datagrams than one batch, one of them empty and one large.
    QUdpSocket a, b;
    ASSERT_TRUE(a.bind(loopback, 0));
    ASSERT_TRUE(b.bind(loopback, 0));
    QList<QByteArray> sent;
    for (int i = 0; i < 40; ++i) {
        QByteArray payload = i == 7 ? QByteArray() : i == 9 ? QByteArray(60000, 'x') : QByteArray::number(i);
        (i % 2 ? b : a).writeDatagram(payload, loopback, flow.localPort());
        sent << payload;
    }
    const QList<Received> got = readAll(flow, 40);
    ASSERT_EQ(got.size(), 40);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(got[i].data, sent[i]);
        EXPECT_EQ(got[i].from.port(), (i % 2 ? b : a).localPort());
        EXPECT_TRUE(got[i].from.address().isEqual(loopback));
        flow.queueDatagram("re:" + got[i].data.left(8), got[i].from);
    }
    EXPECT_EQ(flow.flush(), QString());
    EXPECT_EQ(flow.writeDatagram(QByteArray(), got[0].from), QString());

    for (auto* client : {&a, &b}) {
        int replies = 0;
        while (client->waitForReadyRead(2000)) {
            while (client->hasPendingDatagrams()) {
                client->receiveDatagram();
                ++replies;
            }
            if (replies >= 20 + (client == &a ? 1 : 0))
                break;
        }
        EXPECT_EQ(replies, 20 + (client == &a ? 1 : 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpFlowTest, ::testing::Values(QHostAddress::LocalHost, QHostAddress::LocalHostIPv6));

TEST(UdpFlow, RefusesAnAddressInUseAndClosesCleanly)
{
    UdpFlow first, second;
    ASSERT_EQ(first.open(QHostAddress::LocalHost, 0), QString());
    EXPECT_FALSE(second.open(QHostAddress::LocalHost, first.localPort()).isEmpty());
    const quint16 port = first.localPort();
    first.close();
    EXPECT_EQ(first.localPort(), 0);
    EXPECT_FALSE(first.writeDatagram("x", UdpEndpoint::from(QHostAddress::LocalHost, port)).isEmpty());
    EXPECT_EQ(second.open(QHostAddress::LocalHost, port), QString());
}

// Limited to this machine on a wildcard address, a flow still takes what the machine sends
// itself (what arrives from other devices is tried in the capture's namespace test).
TEST(UdpFlow, LoopbackOnlyTakesThisMachinesDatagrams)
{
    for (const auto& [any, loopback] : {std::pair{QHostAddress::AnyIPv4, QHostAddress::LocalHost},
                                       std::pair{QHostAddress::AnyIPv6, QHostAddress::LocalHostIPv6}}) {
        if (QUdpSocket probe; !probe.bind(QHostAddress(loopback), 0))
            continue;
        UdpFlow flow;
        ASSERT_EQ(flow.open(QHostAddress(any), 0, UdpFlow::Senders::Loopback), QString());
        QUdpSocket client;
        ASSERT_TRUE(client.bind(QHostAddress(loopback), 0));
        client.writeDatagram("q", QHostAddress(loopback), flow.localPort());
        const QList<Received> got = readAll(flow, 1);
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(got[0].data, QByteArray("q"));
        EXPECT_EQ(flow.writeDatagram("a", got[0].from), QString());
        ASSERT_TRUE(client.waitForReadyRead(2000));
        EXPECT_EQ(client.receiveDatagram().data(), QByteArray("a"));
    }
}

namespace {

// A socket filter that sorts a datagram by its first byte's lowest bit: odd to the crowd's queue.
int oddToTheCrowd()
{
    const bpf_insn code[] = {
        {BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0},
        {BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, 0},
        {BPF_ALU64 | BPF_AND | BPF_K, BPF_REG_0, 0, 0, 1},
        {BPF_JMP | BPF_EXIT, 0, 0, 0, 0},
    };
    static const char license[] = "GPL";
    bpf_attr attr{};
    attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
    attr.insns = reinterpret_cast<quint64>(code);
    attr.insn_cnt = std::size(code);
    attr.license = reinterpret_cast<quint64>(license);
    return int(::syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
}

} // namespace

// With the crowd's queue, a flood that overflows it leaves everyone's queue alone: the datagram
// sent after it is read first, replies leave from the port, and the drops are counted.
TEST(UdpFlow, ACrowdOverflowsOnlyItsOwnQueue)
{
    const int program = oddToTheCrowd();
    if (program < 0)
        GTEST_SKIP() << "cannot load a socket filter here: " << std::strerror(errno);
    UdpFlow flow;
    ASSERT_EQ(flow.open(QHostAddress::AnyIPv4, 0, UdpFlow::Senders::Loopback, program), QString());
    ::close(program); // the port's group holds it
    const quint16 port = flow.localPort();
    QUdpSocket crowd, other;
    ASSERT_TRUE(crowd.bind(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(other.bind(QHostAddress::LocalHost, 0));
    for (int i = 0; i < 30000; ++i)
        crowd.writeDatagram("1 flood", QHostAddress::LocalHost, port);
    other.writeDatagram("2 mine", QHostAddress::LocalHost, port);
    EXPECT_GT(flow.droppedDatagrams(), 0u);

    QList<Received> got;
    ASSERT_EQ(flow.readDatagrams([&](QByteArrayView d, const UdpEndpoint& from) { got.append({d.toByteArray(), from}); }), QString());
    ASSERT_FALSE(got.isEmpty());
    EXPECT_EQ(got[0].data, QByteArray("2 mine"));
    EXPECT_EQ(got[0].from.port(), other.localPort());
    EXPECT_GT(got.size(), 1); // the crowd's turn came after it
    EXPECT_EQ(flow.writeDatagram("a", got[0].from), QString());
    ASSERT_TRUE(other.waitForReadyRead(2000));
    const QNetworkDatagram reply = other.receiveDatagram();
    EXPECT_EQ(reply.data(), QByteArray("a"));
    EXPECT_EQ(reply.senderPort(), port);
    flow.close();
    // Both sockets went: the port is free again.
    EXPECT_EQ(flow.open(QHostAddress::AnyIPv4, port), QString());
}
