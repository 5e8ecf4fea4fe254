// The filter screen's switches against the running stand-in: each click writes this computer's
// row and pushes the whole configuration to the resolver; a save that cannot run or is refused
// puts back what that click changed, and only that, and says why.
#include "SettingsTestSupport.h"

#include <Settings/MacFilterSettingsViewModel.h>

#include <QCoroTask>
#include <QTest>

using namespace quelmo;

Q_DECLARE_METATYPE(quelmo::Json)

namespace {

const QStringList kEngines{QStringLiteral("google"), QStringLiteral("bing"), QStringLiteral("duckduckgo"),
                           QStringLiteral("youtube"), QStringLiteral("ecosia"), QStringLiteral("pixabay"),
                           QStringLiteral("yandex")};

// A filter_config object: `enabled` follows the engines unless given.
Json config(bool parental, bool safeBrowsing, const QStringList& enginesOn, std::optional<bool> enabled = std::nullopt)
{
    Json safeSearch = {{"enabled", enabled.value_or(!enginesOn.isEmpty())}};
    for (const QString& engine : kEngines)
        safeSearch[engine.toStdString()] = enginesOn.contains(engine);
    return {{"parental", parental}, {"safe_search", safeSearch}, {"safe_browsing", safeBrowsing}};
}

QStringList allBut(const QString& engine)
{
    QStringList engines = kEngines;
    engines.removeAll(engine);
    return engines;
}

} // namespace

class FilterSettingsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<StandIn> m_standIn;

    std::unique_ptr<TestAccount> account(TestAccount::Options options = {})
    {
        return TestAccount::create(*m_standIn, options);
    }

    static MacFilterSettingsViewModel::Services services(const TestAccount& account)
    {
        return {account.client, account.defaults, QStringLiteral("https://favicons.example")};
    }

    static void storeRowConfig(const TestAccount& account, const Json& filterConfig)
    {
        const auto written = QCoro::waitFor(account.client->from(QStringLiteral("devices"))
                                                .update(Json{{"filter_config", filterConfig}})
                                                .eq(QStringLiteral("id"), account.deviceId)
                                                .execute());
        QVERIFY2(written.ok(), qPrintable(written.error));
    }

    static Json rowConfig(const TestAccount& account)
    {
        const Json rows = account.select(QStringLiteral("devices"), QStringLiteral("id"), account.deviceId);
        return rows.is_array() && rows.size() == 1 ? rows[0]["filter_config"] : Json();
    }

    // The calls of "agh-update-client" made for this account's device.
    QList<StandIn::FunctionCall> pushes(const TestAccount& account) const
    {
        QList<StandIn::FunctionCall> calls;
        for (const StandIn::FunctionCall& call : m_standIn->functionCalls())
            if (call.name == QLatin1String("agh-update-client")
                && QString::fromStdString(call.body.value("device_id", std::string())) == account.deviceId)
                calls << call;
        return calls;
    }

    static void click(MacFilterSettingsViewModel& viewModel, const QString& key)
    {
        if (key == QLatin1String("parental") || key == QLatin1String("safe_browsing"))
            QCoro::waitFor(viewModel.toggleFilter(key));
        else if (key == QLatin1String("safe_search_all"))
            QCoro::waitFor(viewModel.toggleSafeSearchAll());
        else
            QCoro::waitFor(viewModel.toggleSafeSearchEngine(key));
    }

private slots:
    void initTestCase()
    {
        isolateTestEnvironment();
        m_standIn = std::make_unique<StandIn>();
        QVERIFY(m_standIn->start());
    }

    void switches_data()
    {
        QTest::addColumn<Json>("before");
        QTest::addColumn<QString>("key");
        QTest::addColumn<Json>("after");
        QTest::addColumn<bool>("masterAfter");

        QTest::newRow("adult content off") << config(true, true, kEngines) << "parental"
                                           << config(false, true, kEngines) << true;
        QTest::newRow("adult content on") << config(false, false, {}) << "parental" << config(true, false, {}) << false;
        QTest::newRow("safe browsing off") << config(true, true, kEngines) << "safe_browsing"
                                           << config(true, false, kEngines) << true;
        QTest::newRow("master, all seven on: all off") << config(true, false, kEngines) << "safe_search_all"
                                                       << config(true, false, {}) << false;
        QTest::newRow("master, six of seven: all on") << config(false, true, allBut(QStringLiteral("yandex")))
                                                      << "safe_search_all" << config(false, true, kEngines) << true;
        QTest::newRow("master, all off: all on") << config(false, false, {}) << "safe_search_all"
                                                 << config(false, false, kEngines) << true;
        QTest::newRow("the last engine off") << config(false, false, {QStringLiteral("google")}) << "google"
                                             << config(false, false, {}) << false;
        QTest::newRow("one engine on from none") << config(false, false, {}) << "bing"
                                                 << config(false, false, {QStringLiteral("bing")}) << false;
        QTest::newRow("one engine off from all") << config(true, true, kEngines) << "youtube"
                                                 << config(true, true, allBut(QStringLiteral("youtube"))) << false;
    }

    void switches()
    {
        QFETCH(Json, before);
        QFETCH(QString, key);
        QFETCH(Json, after);
        QFETCH(bool, masterAfter);

        auto me = account();
        storeRowConfig(*me, before);
        MacFilterSettingsViewModel viewModel(services(*me));
        QCoro::waitFor(viewModel.loadFilterConfig());
        QVERIFY(!viewModel.isLoading());
        QVERIFY(viewModel.filterConfig().encode() == before);

        click(viewModel, key);
        QVERIFY2(viewModel.errorMessage().isEmpty(), qPrintable(viewModel.errorMessage()));
        QVERIFY(viewModel.filterConfig().encode() == after);
        QCOMPARE(viewModel.allEnginesOn(), masterAfter);
        QVERIFY(viewModel.togglingKeys().isEmpty());
        // The row, the body of the one push and what the resolver then holds.
        QVERIFY(rowConfig(*me) == after);
        const auto sent = pushes(*me);
        QCOMPARE(sent.size(), 1);
        QVERIFY(sent[0].body == (Json{{"device_id", me->deviceId.toStdString()}, {"filter_config", after}}));
        QVERIFY(sent[0].userToken && sent[0].apikeyHeader);
        QCOMPARE(sent[0].status, 200);
    }

    void failedSavesPutTheSwitchBack_data()
    {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("pushes");
        QTest::newRow("resolver refuses") << "noResolverClient" << "The device has no resolver client" << 1;
        QTest::newRow("no registered device") << "noDeviceId"
                                              << "This computer is not registered for protection, so its filters cannot be saved."
                                              << 0;
        QTest::newRow("row update refused") << "badDeviceId" << "invalid input syntax for type uuid" << 0;
    }

    void failedSavesPutTheSwitchBack()
    {
        QFETCH(QString, situation);
        QFETCH(QString, error);
        QFETCH(int, pushes);

        TestAccount::Options options;
        options.withResolverClient = situation != QLatin1String("noResolverClient");
        auto me = account(options);
        storeRowConfig(*me, config(false, false, {}));
        MacFilterSettingsViewModel viewModel(services(*me));
        QCoro::waitFor(viewModel.loadFilterConfig());
        if (situation == QLatin1String("noDeviceId"))
            me->defaults->remove(QStringLiteral("device_id"));
        if (situation == QLatin1String("badDeviceId"))
            me->defaults->setString(QStringLiteral("device_id"), QStringLiteral("not-a-device"));

        QCoro::waitFor(viewModel.toggleFilter(QStringLiteral("parental")));
        QVERIFY2(viewModel.errorMessage().contains(error), qPrintable(viewModel.errorMessage()));
        QCOMPARE(viewModel.parental(), false);
        QVERIFY(viewModel.togglingKeys().isEmpty());
        QCOMPARE(this->pushes(*me).size(), pushes);

        // The message stays through a later save, and the refused push left the row changed.
        if (situation == QLatin1String("noResolverClient")) {
            QVERIFY(rowConfig(*me) == config(true, false, {}));
            QCoro::waitFor(viewModel.toggleSafeSearchEngine(QStringLiteral("google")));
            QVERIFY(viewModel.errorMessage().contains(error));
        }
    }

    // Every save writes the whole configuration, so after a failed read no switch takes a click:
    // nothing is written or pushed and the stored filters stay. The refused click reads again,
    // and then a click changes its own switch and nothing else.
    void clicksAfterAFailedRead_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<Json>("afterwards"); // stored once the read worked and the click was made
        QTest::newRow("adult content") << "parental" << config(true, false, {QStringLiteral("bing")});
        QTest::newRow("safe browsing") << "safe_browsing" << config(false, true, {QStringLiteral("bing")});
        QTest::newRow("safe search") << "safe_search_all" << config(false, false, kEngines);
        QTest::newRow("an engine") << "google" << config(false, false, {QStringLiteral("google"), QStringLiteral("bing")});
    }

    void clicksAfterAFailedRead()
    {
        QFETCH(QString, key);
        QFETCH(Json, afterwards);
        auto me = account();
        const Json stored = config(false, false, {QStringLiteral("bing")});
        storeRowConfig(*me, stored);
        m_standIn->fail(QStringLiteral("/rest/v1/devices"), "GET");
        MacFilterSettingsViewModel viewModel(services(*me));
        QCoro::waitFor(viewModel.loadFilterConfig());
        QVERIFY(viewModel.loadFailed());
        QVERIFY(!viewModel.isLoading());
        QVERIFY2(viewModel.errorMessage().contains(QStringLiteral("503")), qPrintable(viewModel.errorMessage()));
        const qsizetype pushesBefore = pushes(*me).size();

        click(viewModel, key);
        QCOMPARE(viewModel.errorMessage(), MacFilterSettingsViewModel::notLoadedText());
        QVERIFY(viewModel.togglingKeys().isEmpty());
        QVERIFY(rowConfig(*me) == stored);
        QCOMPARE(pushes(*me).size(), pushesBefore);

        QTRY_VERIFY(!viewModel.loadFailed() && !viewModel.isLoading());
        QCOMPARE(viewModel.errorMessage(), QString());
        QVERIFY(viewModel.filterConfig().encode() == stored);
        click(viewModel, key);
        QCOMPARE(viewModel.errorMessage(), QString());
        QVERIFY(rowConfig(*me) == afterwards);
        QCOMPARE(pushes(*me).size(), pushesBefore + 1);
    }

    void noReplyPutsTheSwitchBack()
    {
        auto me = account();
        BackendClient offline(unreachableURL(), m_standIn->anonKey(), QStringLiteral("settings-offline"));
        MacFilterSettingsViewModel::Services s = services(*me);
        s.client = &offline;
        MacFilterSettingsViewModel viewModel(s);
        QCoro::waitFor(viewModel.loadFilterConfig());
        QVERIFY(viewModel.errorMessage().contains(QStringLiteral("refused")));
        QVERIFY(!viewModel.isLoading());
        QCoro::waitFor(viewModel.toggleSafeSearchAll());
        QVERIFY(viewModel.allEnginesOn());
        QVERIFY(viewModel.togglingKeys().isEmpty());
    }

    // A failed save takes back only what its own click changed: a change made to another switch
    // while it was saving stays.
    void rollbackKeepsOtherChanges()
    {
        TestAccount::Options options;
        options.withResolverClient = false;
        auto me = account(options);
        storeRowConfig(*me, config(false, true, kEngines));
        MacFilterSettingsViewModel viewModel(services(*me));
        QCoro::waitFor(viewModel.loadFilterConfig());

        auto adult = viewModel.toggleFilter(QStringLiteral("parental"));
        QCOMPARE(viewModel.parental(), true);
        viewModel.setEngine(QStringLiteral("yandex"), false);
        QCoro::waitFor(std::move(adult));
        QCOMPARE(viewModel.parental(), false);
        QCOMPARE(viewModel.isEngineEnabled(QStringLiteral("yandex")), false);

        // An engine's own flag comes back and `enabled` follows the engines as they are then.
        auto engine = viewModel.toggleSafeSearchEngine(QStringLiteral("bing"));
        QCOMPARE(viewModel.togglingKeys(), QSet<QString>{QStringLiteral("bing")});
        viewModel.setEngine(QStringLiteral("google"), false);
        QCoro::waitFor(std::move(engine));
        QStringList on = kEngines;
        on.removeAll(QStringLiteral("yandex"));
        on.removeAll(QStringLiteral("google"));
        QVERIFY(viewModel.filterConfig().encode() == config(false, true, on));
    }

    void aBusySwitchTakesNoSecondClick()
    {
        auto me = account();
        MacFilterSettingsViewModel viewModel(services(*me));
        QCoro::waitFor(viewModel.loadFilterConfig());
        auto first = viewModel.toggleFilter(QStringLiteral("parental"));
        QCoro::waitFor(viewModel.toggleFilter(QStringLiteral("parental")));
        QCoro::waitFor(viewModel.toggleSafeSearchEngine(QStringLiteral("altavista"))); // no such engine: nothing
        QCoro::waitFor(std::move(first));
        QCOMPARE(viewModel.parental(), true); // a new row starts with every filter off
        QCOMPARE(pushes(*me).size(), 1);
    }

    void loads()
    {
        // No registered device: every switch on, no message, nothing asked.
        TestAccount::Options unregistered;
        unregistered.withDevice = false;
        auto newcomer = account(unregistered);
        MacFilterSettingsViewModel fresh(services(*newcomer));
        QVERIFY(fresh.isLoading());
        QCoro::waitFor(fresh.loadFilterConfig());
        QVERIFY(!fresh.isLoading());
        QVERIFY(fresh.filterConfig().encode() == config(true, true, kEngines));
        QCOMPARE(fresh.errorMessage(), QString());

        // An older row's single safe-search Boolean sets all eight flags.
        auto me = account();
        storeRowConfig(*me, Json{{"parental", true}, {"safe_search", false}, {"safe_browsing", false}});
        MacFilterSettingsViewModel old(services(*me));
        QCoro::waitFor(old.loadFilterConfig());
        QVERIFY(old.filterConfig().encode() == config(true, false, {}, false));
        QVERIFY(!old.allEnginesOn());

        // Someone else's device is no row of mine: the error shows, the switches keep their values.
        auto other = account();
        me->defaults->setString(QStringLiteral("device_id"), other->deviceId);
        MacFilterSettingsViewModel foreign(services(*me));
        QCoro::waitFor(foreign.loadFilterConfig());
        QCOMPARE(foreign.errorMessage(), QStringLiteral("JSON object requested, multiple (or no) rows returned"));
        QVERIFY(foreign.filterConfig().encode() == config(true, true, kEngines));
        QVERIFY(!foreign.isLoading());
    }

    void enginesInOrderWithTheirFavicons()
    {
        auto me = account();
        MacFilterSettingsViewModel viewModel(services(*me));
        QStringList names;
        for (const QVariant& engine : viewModel.engines())
            names << engine.toMap().value(QStringLiteral("name")).toString();
        QCOMPARE(names, (QStringList{"Google", "Bing", "DuckDuckGo", "YouTube", "Ecosia", "Pixabay", "Yandex"}));
        QCOMPARE(viewModel.engines().first().toMap().value(QStringLiteral("faviconUrl")).toString(),
                 QStringLiteral("https://favicons.example/s2/favicons?domain=google.com&sz=32"));
        QVERIFY(viewModel.isEngineEnabled(QStringLiteral("yandex")));
        QVERIFY(!viewModel.isEngineEnabled(QStringLiteral("enabled")));
        viewModel.setEngine(QStringLiteral("enabled"), false);
        QVERIFY(viewModel.filterConfig().safeSearch.enabled);
    }
};

QTEST_MAIN(FilterSettingsTest)
#include "tst_filtersettings.moc"
