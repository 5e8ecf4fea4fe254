// The ruleset monitor against the real kernel, in a network namespace of this test's own so the
// machine's firewall is never touched.
#include <RulesetMonitor.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

#include <sched.h>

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
        const QByteArray table = "table inet ours {\n chain c { type nat hook output priority -100; udp dport 53 accept; }\n}\n";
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
