// A domain blocked through the view model is refused by the stand-in's filtering resolver as the
// running DNS proxy daemon asks it, and answered again once the rule is removed: the push, the
// function's per-device decision and the cache flush together.
#include "BlocklistTestSupport.h"

#include <DnsPeers.h>
#include <Models/Json.h>

#include <ShellTestSupport.h>

#include <QCoroTask>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

class BlocklistEndToEndTest : public BlocklistTestCase {
    Q_OBJECT

private slots:
    void aBlockedDomainIsRefusedUntilRemoved()
    {
        if (!DnsProxyDaemon::isBuilt())
            QSKIP("the DNS proxy daemon is not built");
        QCOMPARE(QCoro::waitFor(account().proxy().enable()), QString());
        DnsProxyDaemon daemon;
        QVERIFY(daemon.start(m_standIn->configText(), account().defaults().path(), account().systemConfigDir()));
        const quint16 port = daemon.port();
        auto answer = [port](const char* name) {
            const auto result = QCoro::waitFor(testing::kdig(port, QString::fromLatin1(name), QStringLiteral("A"), 2));
            return result.status + u' ' + result.answers.join(u',');
        };
        const QString open = QStringLiteral("NOERROR 127.0.0.1");
        const QString blocked = QStringLiteral("NOERROR 0.0.0.0");
        // Once it listens for flushes, an answer it cached is dropped when the blocklist changes.
        QVERIFY(daemon.waitForLog(QStringLiteral("Registered notification observer for DNS cache flush")));
        QCOMPARE(answer("shop.quelmo.test"), open);

        loadAll();
        QVERIFY(QCoro::waitFor(model().addRule(QStringLiteral("https://Shop.Quelmo.Test/"))));
        QCOMPARE(model().errorMessage(), QString());
        // Blocked long before the cached answer expires: the view model flushed the daemon's
        // cache after the push (the flush and a query may reach the daemon in either order).
        QTRY_COMPARE_WITH_TIMEOUT(answer("shop.quelmo.test"), blocked, 5000);
        QCOMPARE(answer("www.shop.quelmo.test"), blocked);
        QCOMPARE(answer("other.quelmo.test"), open);

        // Meant for another device only: still on, but not here; switched on here again.
        const QUuid other = *parseUuid(account().addDevice({{"tunnel_connected", true}}));
        QCoro::waitFor(model().setRuleDevices(model().rules().first(), {other}));
        QVERIFY(model().rules().first().isActive);
        QTRY_COMPARE_WITH_TIMEOUT(answer("shop.quelmo.test"), open, 5000);
        QCoro::waitFor(model().toggleRule(model().rules().first()));
        QTRY_COMPARE_WITH_TIMEOUT(answer("shop.quelmo.test"), blocked, 5000);

        QCoro::waitFor(model().removeRule(model().rules().first()));
        QVERIFY(model().rules().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(answer("shop.quelmo.test"), open, 5000);
    }
};

QTEST_MAIN(BlocklistEndToEndTest)
#include "tst_blocklistendtoend.moc"
