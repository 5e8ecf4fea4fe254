#include <ContentFilterProvider.h>
#include <DoHEndpoints.h>

#include <QCoroTask>
#include <QTest>

using namespace quelmo;

namespace {

// Records what the provider applies and answers with a chosen outcome.
struct RecordingHost : FilterHost {
    QString outcome;
    QList<FilterSettings> applied;
    QCoro::Task<QString> applySettings(FilterSettings settings) override
    {
        applied << settings;
        co_return QString(outcome);
    }
};

} // namespace

class ContentFilterProviderTest : public QObject {
    Q_OBJECT
private slots:
    void startLogsTheEndpointCountAndAppliesTheListedEndpointsRules()
    {
        RecordingHost host;
        ContentFilterProvider provider(host);
        LogCapture capture;

        QCOMPARE(QCoro::waitFor(provider.startFilter()), QString());

        QCOMPARE(capture.messages(), QStringList{QStringLiteral("Content filter starting — blocking 42 DoH endpoints")});
        QCOMPARE(capture.entries().first().level, LogLevel::Info);
        QCOMPARE(host.applied.size(), 1);
        const FilterSettings& settings = host.applied.first();
        QCOMPARE(settings.defaultAction, FilterAction::Allow);
        // Only the listed addresses' HTTPS, IPv4 first: every other connection is the default's
        // and never waits on the provider.
        std::vector<std::pair<std::string, int>> expected;
        for (const std::string_view address : blockedIPv4Endpoints())
            expected.emplace_back(address, 32);
        for (const std::string_view address : blockedIPv6Endpoints())
            expected.emplace_back(address, 128);
        std::vector<std::pair<std::string, int>> routed;
        for (const FilterRule& rule : settings.rules) {
            QCOMPARE(rule.action, FilterAction::FilterData);
            QCOMPARE(rule.networkRule.remoteNetwork.port, std::string("443"));
            QVERIFY(!rule.networkRule.localNetwork);
            QCOMPARE(rule.networkRule.localPrefix, 0);
            QCOMPARE(rule.networkRule.protocol, NetworkProtocol::TCP);
            QCOMPARE(rule.networkRule.direction, TrafficDirection::Outbound);
            routed.emplace_back(rule.networkRule.remoteNetwork.hostname, rule.networkRule.remotePrefix);
        }
        QVERIFY(routed == expected);
    }

    void startHandsOnTheErrorOfApplyingSettings()
    {
        RecordingHost host;
        host.outcome = QStringLiteral("iptables -w -N QUELMO-CONTENTFILTER: Permission denied (you must be root)");
        ContentFilterProvider provider(host);
        LogCapture capture;

        QCOMPARE(QCoro::waitFor(provider.startFilter()), host.outcome);

        QCOMPARE(capture.messages().size(), 2);
        QCOMPARE(capture.messages().at(1), QStringLiteral("Failed to apply filter settings: ") + host.outcome);
        QCOMPARE(capture.entries().at(1).level, LogLevel::Error);
    }

    void stopLogsTheReason()
    {
        RecordingHost host;
        ContentFilterProvider provider(host);
        LogCapture capture;
        QCoro::waitFor(provider.stopFilter(9));
        QCOMPARE(capture.messages(), QStringList{QStringLiteral("Content filter stopping, reason: 9")});
        QVERIFY(host.applied.isEmpty());
    }
};

QTEST_GUILESS_MAIN(ContentFilterProviderTest)
#include "tst_contentfilterprovider.moc"
