#include <PathMonitor.h>

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace quelmo;

using Interface = PathMonitor::Interface;
using Path = PathMonitor::Path;

namespace {

// The helper in a network namespace of its own, printing each update as a line.
struct NetnsHelper {
    QProcess process;
    QByteArray first;
    QByteArray lastSeen;
    explicit NetnsHelper(const QStringList& destinations = {})
    {
        process.start(QStringLiteral(QUELMO_SYSTEM_HELPER), QStringList{QStringLiteral("netns-path")} + destinations);
        first = nextLine();
    }
    ~NetnsHelper()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(20000))
            process.kill();
    }
    bool unavailable() { return first.isEmpty() && process.waitForFinished(5000) && process.exitCode() == 77; }
    QByteArray nextLine()
    {
        if (!process.canReadLine() && !process.waitForReadyRead(20000))
            return {};
        return process.readLine().trimmed();
    }
    // Reads updates until one matches; others (the link coming up, …) may come first.
    bool waitFor(const QByteArray& wanted)
    {
        for (QByteArray line = nextLine(); !line.isEmpty(); line = nextLine()) {
            lastSeen = line;
            if (line == wanted)
                return true;
        }
        return false;
    }
    void write(const QByteArray& commands) { process.write(commands); }
};

} // namespace

class TestPathMonitor : public QObject {
    Q_OBJECT
private slots:
    void evaluatesInterfaces_data()
    {
        QTest::addColumn<QList<Interface>>("interfaces");
        QTest::addColumn<Path>("path");
        const Interface lo{"lo", true, true, true, true};
        const Interface eth{"eth0", true, true, false, true};
        const Interface wifi{"wlan0", true, true, false, true};
        const Interface down{"eth1", false, false, false, true};
        const Interface noCarrier{"eth2", true, false, false, true};
        const Interface linkLocalOnly{"veth9", true, true, false, false};
        QTest::newRow("nothing") << QList<Interface>{} << Path{};
        QTest::newRow("loopback only") << QList{lo} << Path{};
        QTest::newRow("one usable") << QList{lo, eth} << Path{PathMonitor::Status::Satisfied, {"eth0"}};
        QTest::newRow("sorted names") << QList{wifi, lo, eth} << Path{PathMonitor::Status::Satisfied, {"eth0", "wlan0"}};
        QTest::newRow("unusable ones") << QList{down, noCarrier, linkLocalOnly} << Path{};
    }
    void evaluatesInterfaces()
    {
        QFETCH(QList<Interface>, interfaces);
        QFETCH(Path, path);
        QCOMPARE(PathMonitor::evaluate(interfaces), path);
    }

    void readsThisMachine()
    {
        bool sawLoopback = false;
        for (const Interface& i : PathMonitor::readInterfaces())
            sawLoopback = sawLoopback || (i.name == QLatin1String("lo") && i.loopback);
        QVERIFY(sawLoopback);

        PathMonitor monitor;
        QSignalSpy spy(&monitor, &PathMonitor::pathChanged);
        QVERIFY(monitor.start());
        QVERIFY(spy.isEmpty()); // the first update comes on the next turn of the loop
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QCOMPARE(spy.first().first().value<Path>(), PathMonitor::readPath());
        monitor.cancel();
        QVERIFY(!monitor.isActive());
    }

    // Real kernel events, in a network namespace of the helper's own.
    void followsTheKernel()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
            QSKIP("iproute2 is not installed");
        NetnsHelper helper;
        if (helper.unavailable())
            QSKIP("no permission to make a network namespace");
        QCOMPARE(helper.first, QByteArray("unsatisfied"));
        auto waitFor = [&](const QByteArray& wanted) { return helper.waitFor(wanted); };
        helper.write("ip link add v0 type veth peer name v1\nip link set v1 up\nip link set v0 up\n"
                     "ip addr add 192.0.2.1/24 dev v0\n");
        QVERIFY(waitFor("satisfied v0"));
        helper.write("ip addr add 198.51.100.1/24 dev v1\n");
        QVERIFY(waitFor("satisfied v0,v1"));
        helper.write("ip link del v0\n"); // takes its peer with it
        QVERIFY(waitFor("unsatisfied"));
    }

    // A change of the route to a followed destination is an update of its own, whatever made
    // it: a route, a rule sending everything to a table of its own (as a full tunnel does), a
    // new gateway, no route left. Each row starts from a LAN on v0 (default routes, IPv4 and
    // IPv6) beside a tunnel's link v1 holding an address of its own and a table of its own,
    // which no rule names yet.
    void followsTheRoutesToDestinations_data()
    {
        QTest::addColumn<QByteArray>("commands");
        QTest::addColumn<QByteArray>("routes");
        const QByteArray lan4 = "203.0.113.9 dev v0 via 192.0.2.254 src 192.0.2.1";
        const QByteArray lan6 = "2001:db8:9::9 dev v0 via 2001:db8:1::fe src 2001:db8:1::1";
        const QByteArray tunnel4 = "203.0.113.9 dev v1 via - src 10.9.0.2";
        const QByteArray tunnel6 = "2001:db8:9::9 dev v1 via - src fd09::2";
        QTest::newRow("a route of its own") << QByteArray("ip route add 203.0.113.0/24 dev v1 src 10.9.0.2\n") << tunnel4 + " | " + lan6;
        QTest::newRow("a rule to a table of its own, IPv4") << QByteArray("ip rule add not fwmark 51820 table 51820\n") << tunnel4 + " | " + lan6;
        QTest::newRow("a rule to a table of its own, IPv6") << QByteArray("ip -6 rule add not fwmark 51820 table 51820\n") << lan4 + " | " + tunnel6;
        QTest::newRow("another gateway") << QByteArray("ip route replace default via 192.0.2.253 dev v0\n")
                                         << "203.0.113.9 dev v0 via 192.0.2.253 src 192.0.2.1 | " + lan6;
        QTest::newRow("no route left") << QByteArray("ip -6 route del default\n") << lan4 + " | 2001:db8:9::9 dev - via - src -";
    }
    void followsTheRoutesToDestinations()
    {
        QFETCH(QByteArray, commands);
        QFETCH(QByteArray, routes);
        if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
            QSKIP("iproute2 is not installed");
        NetnsHelper helper({QStringLiteral("203.0.113.9"), QStringLiteral("2001:db8:9::9")});
        if (helper.unavailable())
            QSKIP("no permission to make a network namespace");
        // Without link-local addresses, whose late arrival would be news of its own.
        helper.write("ip link add v0 type veth peer name v1\nip link set v0 addrgenmode none\nip link set v1 addrgenmode none\n"
                     "ip link set v0 up\nip link set v1 up\nip addr add 192.0.2.1/24 dev v0\nip addr add 2001:db8:1::1/64 dev v0 nodad\n"
                     "ip addr add 10.9.0.2/32 dev v1\nip addr add fd09::2/128 dev v1 nodad\n"
                     "ip route add default via 192.0.2.254 dev v0\nip -6 route add default via 2001:db8:1::fe dev v0\n"
                     "ip route add default dev v1 table 51820\nip -6 route add default dev v1 table 51820\n");
        const QByteArray lan = "satisfied v0,v1 | 203.0.113.9 dev v0 via 192.0.2.254 src 192.0.2.1 | "
                               "2001:db8:9::9 dev v0 via 2001:db8:1::fe src 2001:db8:1::1";
        QVERIFY2(helper.waitFor(lan), helper.lastSeen.constData());
        helper.write(commands);
        QVERIFY2(helper.waitFor("satisfied v0,v1 | " + routes), helper.lastSeen.constData());
    }
};

QTEST_GUILESS_MAIN(TestPathMonitor)
#include "tst_pathmonitor.moc"
