// The ruleset monitor against the real kernel, in a network namespace of this test's own so the
// machine's firewall is never touched.
#include <RulesetMonitor.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

#include <sched.h>

#include <algorithm>
#include <limits>
#include <vector>

using namespace quelmo;

namespace {

bool g_ownNamespace = false;

bool nft(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess process;
    process.start(QStringLiteral("nft"), arguments);
    if (!process.waitForStarted())
        return false;
    process.write(input);
    process.closeWriteChannel();
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

class TestRulesetMonitor : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        if (!g_ownNamespace)
            QSKIP("needs a network namespace of its own (root or CAP_SYS_ADMIN)");
        if (QStandardPaths::findExecutable(QStringLiteral("nft")).isEmpty())
            QSKIP("nft is not installed");
        QVERIFY(nft({QStringLiteral("flush"), QStringLiteral("ruleset")}));
    }

    // Each way another tool changes the ruleset is news; a file of hundreds of rules is one burst,
    // told a few times at most rather than once per rule.
    void tellsEveryKindOfChange_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("change");
        QByteArray rules = "table inet other {\n chain c {\n";
        for (int i = 0; i < 500; ++i)
            rules += "  tcp dport " + QByteArray::number(1000 + i) + " accept\n";
        rules += " }\n}\n";
        const QByteArray table = "table inet ours {\n chain c {\n  type nat hook output priority -100;\n  udp dport 53 accept\n }\n}\n";
        QTest::newRow("a table added") << QByteArray() << table;
        QTest::newRow("flush ruleset") << table << QByteArray("flush ruleset\n");
        QTest::newRow("a chain flushed") << table << QByteArray("flush chain inet ours c\n");
        QTest::newRow("a firewall file reloaded") << table << (QByteArray("flush ruleset\n") + rules);
    }
    void tellsEveryKindOfChange()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, change);
        if (!before.isEmpty())
            QVERIFY(nft({QStringLiteral("-f"), QStringLiteral("-")}, before));

        RulesetMonitor monitor;
        QSignalSpy spy(&monitor, &RulesetMonitor::changed);
        QVERIFY(monitor.start());
        QVERIFY(nft({QStringLiteral("-f"), QStringLiteral("-")}, change));
        QVERIFY(spy.wait(10000));
        QTest::qWait(300); // what else the same burst brings
        QVERIFY2(spy.size() < 20, qPrintable(QStringLiteral("%1 signals for one change").arg(spy.size())));
    }

    // Another tool changing one rule at a time: whatever the pace, `changed` comes at most once
    // per 250 ms, and the last change is still told. Changes further apart than that are each
    // told on their own.
    void keepsItsPaceWhileChangesKeepComing_data()
    {
        QTest::addColumn<int>("apartMs");
        QTest::addColumn<int>("changes");
        QTest::newRow("10 ms apart") << 10 << 60;
        QTest::newRow("70 ms apart") << 70 << 20;
        QTest::newRow("300 ms apart") << 300 << 5;
    }
    void keepsItsPaceWhileChangesKeepComing()
    {
        QFETCH(int, apartMs);
        QFETCH(int, changes);
        QVERIFY(nft({QStringLiteral("-f"), QStringLiteral("-")}, "table inet other {\n chain c {\n }\n}\n"));
        RulesetMonitor monitor;
        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> told; // when each `changed` came, in microseconds
        connect(&monitor, &RulesetMonitor::changed, this, [&] { told.push_back(clock.nsecsElapsed() / 1000); });
        QVERIFY(monitor.start());

        // The series runs beside the event loop, one nft process per change.
        QProcess series;
        series.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("for i in $(seq %1); do nft add rule inet other c tcp dport $i accept || exit 1; "
                                                                                "sleep %2; done")
                                                                     .arg(changes - 1)
                                                                     .arg(apartMs / 1000.0)});
        QVERIFY(series.waitForStarted());
        // One nft process per change: on a busy machine the series itself takes a minute or more.
        QTRY_VERIFY_WITH_TIMEOUT(series.state() == QProcess::NotRunning, 180000);
        QCOMPARE(series.exitCode(), 0);
        // The last change, made while the loop is held up: whatever told it came after it.
        QVERIFY(nft({QStringLiteral("add"), QStringLiteral("rule"), QStringLiteral("inet"), QStringLiteral("other"), QStringLiteral("c"),
                     QStringLiteral("udp"), QStringLiteral("dport"), QStringLiteral("9"), QStringLiteral("accept")}));
        const qint64 lastChange = clock.nsecsElapsed() / 1000;
        QTest::qWait(600);

        QVERIFY(!told.empty());
        QVERIFY2(told.back() > lastChange, "the last change was never told");
        qint64 smallestGap = std::numeric_limits<qint64>::max();
        for (size_t i = 1; i < told.size(); ++i)
            smallestGap = std::min(smallestGap, told[i] - told[i - 1]);
        qInfo("%d changes %d ms apart: %d signals, smallest gap %lld ms", changes, apartMs, int(told.size()),
              told.size() > 1 ? smallestGap / 1000 : -1LL);
        // (A signal handled a few microseconds late makes a gap a hair shorter than the cool-down.)
        QVERIFY2(told.size() < 2 || smallestGap >= 249'000, qPrintable(QStringLiteral("two signals %1 ms apart").arg(smallestGap / 1000.0)));
        if (apartMs > 250)
            QCOMPARE(int(told.size()), changes);
    }

    void saysNothingWhenNothingChanges()
    {
        RulesetMonitor monitor;
        QSignalSpy spy(&monitor, &RulesetMonitor::changed);
        QVERIFY(monitor.start());
        QVERIFY(nft({QStringLiteral("list"), QStringLiteral("ruleset")}));
        QVERIFY(!spy.wait(500));
        monitor.cancel();
        QVERIFY(!monitor.isActive());
    }
};

int main(int argc, char** argv)
{
    // Before any thread exists, so the whole test lives in the new namespace.
    g_ownNamespace = ::unshare(CLONE_NEWNET) == 0;
    QCoreApplication app(argc, argv);
    TestRulesetMonitor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_rulesetmonitor.moc"
