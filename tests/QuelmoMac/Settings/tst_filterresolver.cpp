// End to end: switching the adult-content filter on in the filter screen's state makes the
// stand-in's resolver refuse an adult test name, as seen through the running DNS proxy daemon.
#include "SettingsTestSupport.h"

#include <DnsPeers.h>
#include <SystemConfigStore.h>

#include <Settings/MacFilterSettingsViewModel.h>

#include <QCoroTask>
#include <QTest>

using namespace quelmo;
using namespace quelmo::testing;

class FilterResolverTest : public QObject {
    Q_OBJECT

    QStringList lookUp(quint16 port, const QString& name)
    {
        const KdigResult result = QCoro::waitFor(kdig(port, name, QStringLiteral("A"), 5));
        return result.status == QLatin1String("NOERROR") ? result.answers : QStringList{result.status};
    }

private slots:
    void adultContentFilterThroughTheProxy()
    {
        isolateTestEnvironment();
        StandIn standIn;
        QVERIFY(standIn.start());
        auto me = TestAccount::create(standIn);

        // The daemon follows this computer's shared settings and its enabled configuration.
        QTemporaryDir dir;
        SystemConfigStore store(dir.filePath(QStringLiteral("system")));
        QCOMPARE(store.saveNow(SystemConfigKind::DNSProxy,
                               SystemConfiguration{true, QStringLiteral("com.quelmo.mac.dnsproxy"),
                                                   QStringLiteral("quelmo DNS Protection")}),
                 QString());
        DnsProxyDaemon daemon;
        QVERIFY(daemon.start(standIn.configText(), me->defaults->path(), store.directory()));
        const quint16 port = daemon.port();

        // Off (as a new device row starts): the adult test names resolve like any local name.
        QTRY_COMPARE_WITH_TIMEOUT(lookUp(port, QStringLiteral("adult.quelmo.test")), QStringList{QStringLiteral("127.0.0.1")},
                                  20000);

        MacFilterSettingsViewModel viewModel({me->client, me->defaults, {}});
        QCoro::waitFor(viewModel.loadFilterConfig());
        QCOMPARE(viewModel.parental(), false);
        QCoro::waitFor(viewModel.toggleFilter(QStringLiteral("parental")));
        QCOMPARE(viewModel.errorMessage(), QString());
        QCOMPARE(viewModel.parental(), true);

        // A name the proxy has not cached yet is now refused with the blocked answer.
        QCOMPARE(lookUp(port, QStringLiteral("www.adult.quelmo.test")), QStringList{QStringLiteral("0.0.0.0")});
        QCOMPARE(lookUp(port, QStringLiteral("www.quelmo.test")), QStringList{QStringLiteral("127.0.0.1")});
    }
};

QTEST_MAIN(FilterResolverTest)
#include "tst_filterresolver.moc"
