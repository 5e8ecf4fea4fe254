#include <PathMonitor.h>

#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

using namespace quelmo;

using Interface = PathMonitor::Interface;
using Path = PathMonitor::Path;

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
        QProcess helper;
        helper.start(QStringLiteral(QUELMO_SYSTEM_HELPER), {QStringLiteral("netns-path")});
        QVERIFY(helper.waitForStarted());
        auto nextLine = [&]() -> QByteArray {
            if (!helper.canReadLine() && !helper.waitForReadyRead(20000))
                return {};
            return helper.readLine().trimmed();
        };
        const QByteArray first = nextLine();
        if (first.isEmpty() && helper.waitForFinished(5000) && helper.exitCode() == 77)
            QSKIP("no permission to make a network namespace");
        QCOMPARE(first, QByteArray("unsatisfied"));

        // Reads updates until one matches; others (the link coming up, …) may come first.
        auto waitFor = [&](const QByteArray& wanted) {
            for (QByteArray line = nextLine(); !line.isEmpty(); line = nextLine())
                if (line == wanted)
                    return true;
            return false;
        };
        helper.write("ip link add v0 type veth peer name v1\nip link set v1 up\nip link set v0 up\n"
                     "ip addr add 192.0.2.1/24 dev v0\n");
        QVERIFY(waitFor("satisfied v0"));
        helper.write("ip addr add 198.51.100.1/24 dev v1\n");
        QVERIFY(waitFor("satisfied v0,v1"));
        helper.write("ip link del v0\n"); // takes its peer with it
        QVERIFY(waitFor("unsatisfied"));

        helper.closeWriteChannel();
        QVERIFY(helper.waitForFinished(20000));
    }
};

QTEST_GUILESS_MAIN(TestPathMonitor)
#include "tst_pathmonitor.moc"
