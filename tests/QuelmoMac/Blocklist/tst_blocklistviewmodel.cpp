// The blocklist view model against the running stand-in: its loads, the pushes to the filtering
// resolver with their retry, the event log for partners, per-device switching, adding, removing,
// scheduling and lockdown. What was sent is read back from the stand-in's request log.
#include "BlocklistTestSupport.h"

#include <ContentFilterManager.h>
#include <ExtensionManager.h>
#include <Logger.h>
#include <MacAuthService.h>
#include <SystemExtensionActivator.h>
#include <Models/Json.h>
#include <ShellTestSupport.h>

#include <QAbstractItemModelTester>
#include <QCoroTask>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;


namespace {

// The names a resolver holds, in alphabetical order.
Json sortedNames(Json names)
{
    if (names.is_array())
        std::sort(names.begin(), names.end());
    return names;
}

} // namespace

class BlocklistViewModelTest : public BlocklistTestCase {
    Q_OBJECT

private slots:
    void loadsRecentDevicesInRegistrationOrder()
    {
        const QString seenTenDaysAgo = account().addDevice({{"created_at", daysAgo(10)}, {"device_name", "Old phone"}});
        account().addDevice({{"created_at", daysAgo(40)}, {"last_seen", daysAgo(31)}});
        const QString connected = account().addDevice({{"created_at", daysAgo(400)}, {"last_seen", daysAgo(365)},
                                                       {"tunnel_connected", true}});
        QCoro::waitFor(model().fetchDevices());
        QVERIFY(model().devicesLoaded());
        QStringList ids;
        for (const Device& device : model().userDevices())
            ids << uuidText(device.id);
        QCOMPARE(ids, (QStringList{connected, seenTenDaysAgo, account().deviceId()}));
        QCOMPARE(model().userDevicesForQml().at(1).toMap().value(QStringLiteral("deviceName")).toString(),
                 QStringLiteral("Old phone"));
    }

    void loadsRulesAndServicesNewestFirstAndPushesActiveOnes()
    {
        storeRule("old.example", {{"created_at", daysAgo(2)}});
        storeRule("new.example", {{"created_at", daysAgo(1)}, {"is_active", false}});
        storeService("youtube", "YouTube", {{"is_active", false}});
        QAbstractItemModelTester ruleRows(model().ruleRows());

        loadAll();
        QCOMPARE(domainsOf(model().rules()), (QStringList{QStringLiteral("new.example"), QStringLiteral("old.example")}));
        QCOMPARE(model().blockedServices().size(), 1);
        QVERIFY(!model().isLoading());
        // One active rule: the domains are pushed; no active service: nothing for services.
        QTRY_COMPARE(m_control->pushes().size(), 1);
        QCOMPARE(m_control->pushes().first(),
                 Json({{"device_id", str(account().deviceId())}, {"blocked_domains", {"old.example"}}}));
        // The rows are sorted by name.
        QCOMPARE(model().ruleRows()->get(0, QStringLiteral("name")).toString(), QStringLiteral("new.example"));
        QCOMPARE(model().ruleRows()->get(1, QStringLiteral("activeOnThisDevice")).toBool(), true);
    }

    void aFailedLoadKeepsTheListAndStillPushes()
    {
        storeRule("kept.example");
        QCoro::waitFor(model().fetchRules());
        QTRY_COMPARE(m_control->pushes().size(), 1);
        m_control->fail(QStringLiteral("/rest/v1/custom_rules"), "GET", 503);
        QCoro::waitFor(model().fetchRules());
        QCOMPARE(model().errorMessage(), QStringLiteral("Service unavailable (armed failure 503)"));
        QCOMPARE(domainsOf(model().rules()), QStringList{QStringLiteral("kept.example")});
        QVERIFY(!model().isLoading());
        QTRY_COMPARE(m_control->pushes().size(), 2);
    }

    void loadsThisMachinesLockdownFlag()
    {
        account().defaults().setString(QStringLiteral("device_id"), QUuid::createUuid().toString(QUuid::WithoutBraces));
        QCoro::waitFor(model().fetchLockdownState());
        QVERIFY(!model().lockdownEnabled());
        QCOMPARE(model().errorMessage(), QString());

        QVERIFY(QCoro::waitFor(account().client().from(QStringLiteral("devices"))
                                   .update(Json{{"lockdown_enabled", true}})
                                   .eq(QStringLiteral("id"), account().deviceId())
                                   .execute())
                    .ok());
        account().defaults().setString(QStringLiteral("device_id"), account().deviceId());
        QCoro::waitFor(model().fetchLockdownState());
        QVERIFY(model().lockdownEnabled());
    }

    void activeOnThisDevice_data()
    {
        QTest::addColumn<bool>("isActive");
        QTest::addColumn<QString>("deviceIds"); // "none", "empty", "this", "other"
        QTest::addColumn<QString>("storedDeviceId"); // "this", "missing", "garbage"
        QTest::addColumn<bool>("active");
        QTest::newRow("off, even when it names this machine") << false << "this" << "this" << false;
        QTest::newRow("no list") << true << "none" << "this" << true;
        QTest::newRow("an empty list") << true << "empty" << "this" << true;
        QTest::newRow("this machine") << true << "this" << "this" << true;
        QTest::newRow("another machine only") << true << "other" << "this" << false;
        QTest::newRow("this machine unknown") << true << "other" << "missing" << true;
        QTest::newRow("this machine's id unreadable") << true << "other" << "garbage" << true;
    }

    void activeOnThisDevice()
    {
        QFETCH(bool, isActive);
        QFETCH(QString, deviceIds);
        QFETCH(QString, storedDeviceId);
        QFETCH(bool, active);
        const QUuid me = *parseUuid(account().deviceId());
        CustomRule rule;
        rule.isActive = isActive;
        if (deviceIds == QLatin1String("empty"))
            rule.deviceIds = QList<QUuid>{};
        else if (deviceIds == QLatin1String("this"))
            rule.deviceIds = QList<QUuid>{me};
        else if (deviceIds == QLatin1String("other"))
            rule.deviceIds = QList<QUuid>{QUuid::createUuid()};
        if (storedDeviceId == QLatin1String("missing"))
            account().defaults().remove(QStringLiteral("device_id"));
        else if (storedDeviceId == QLatin1String("garbage"))
            account().defaults().setString(QStringLiteral("device_id"), QStringLiteral("not-a-uuid"));
        QCOMPARE(model().isRuleActiveOnThisDevice(rule), active);
        BlockedService service;
        service.isActive = rule.isActive;
        service.deviceIds = rule.deviceIds;
        QCOMPARE(model().isServiceActiveOnThisDevice(service), active);
    }

    // The three bodies of "agh-update-client": device lists and schedules are the function's.
    void pushBodies()
    {
        storeRule("on.example", {{"device_ids", {"6B1F7A10-0000-4000-8000-000000000002"}}});
        storeRule("off.example", {{"is_active", false}});
        storeService("reddit", "Reddit");
        storeService("tiktok", "TikTok", {{"is_active", false}});
        QCoro::waitFor(model().fetchRules());
        QCoro::waitFor(model().fetchServices());
        QTRY_COMPARE(m_control->pushes().size(), 2);
        m_control->forgetWrites();
        const std::string device = str(account().deviceId());

        QVERIFY(QCoro::waitFor(model().syncToAGH()));
        QVERIFY(QCoro::waitFor(model().syncToAGH(true)));
        QVERIFY(QCoro::waitFor(model().syncServicesToAGH()));
        storeService("netflix", "Netflix",
                     {{"is_active", false},
                      {"schedule", {{"type", "scheduled"}, {"days", {1}}, {"startTime", "09:00"}, {"endTime", "17:00"},
                                    {"timezone", "UTC"}}}});
        QCoro::waitFor(model().fetchServices());
        QTRY_COMPARE(m_control->pushes().size(), 4);
        // Without this machine's id the function refuses, the retry too.
        account().defaults().remove(QStringLiteral("device_id"));
        QCOMPARE(QCoro::waitFor(model().syncToAGH()), false);

        const QList<Json> pushes = m_control->pushes();
        QCOMPARE(pushes.size(), 6);
        QCOMPARE(pushes[0], Json({{"device_id", device}, {"blocked_domains", {"on.example"}}}));
        QCOMPARE(pushes[1], Json({{"device_id", device}, {"blocked_domains", {"on.example"}}, {"lockdown_toggle", true}}));
        QCOMPARE(pushes[2], Json({{"device_id", device}, {"blocked_services", {"reddit"}}}));
        QCOMPARE(pushes[3], Json({{"device_id", device}, {"resync", true}, {"blocked_domains", true}}));
        QCOMPARE(pushes[4], Json({{"device_id", ""}, {"blocked_domains", {"on.example"}}}));
        QCOMPARE(pushes[5], pushes[4]);
        // The resolver keeps what blocks here: the rule is meant for another device.
        QCOMPARE(m_control->resolver(account().clientId())["blocked_domains"], Json::array());
    }

    // One retry after a refusal, none after no reply; the caches are flushed whatever happens.
    void retryRule_data()
    {
        QTest::addColumn<int>("refusals");
        QTest::addColumn<int>("requests");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("line");
        QTest::newRow("accepted") << 0 << 1 << true << QString();
        QTest::newRow("refused once") << 1 << 2 << true << QString();
        QTest::newRow("refused twice")
            << 2 << 2 << false << QStringLiteral("[syncToAGH] Failed to sync blocking rules (will retry on next load)");
    }

    void retryRule()
    {
        QFETCH(int, refusals);
        QFETCH(int, requests);
        QFETCH(bool, accepted);
        QFETCH(QString, line);
        FlushToolRecorder flushes(QDir::temp().filePath(QStringLiteral("blocklist-flush-%1").arg(QUuid::createUuid().toString(QUuid::Id128))));
        if (refusals)
            m_control->fail(QStringLiteral("/functions/v1/agh-update-client"), "POST", 500, refusals);
        LogCapture log;
        QCOMPARE(QCoro::waitFor(model().syncToAGH()), accepted);
        QCOMPARE(m_control->pushes().size(), requests);
        QCOMPARE(log.messages(), line.isEmpty() ? QStringList() : QStringList{line});
        QCOMPARE(flushes.runs(), 1);
        QCOMPARE(model().filterUpdateFailed(), !accepted);
    }

    void pushWithoutAReplyOrASession()
    {
        FlushToolRecorder flushes(QDir::temp().filePath(QStringLiteral("blocklist-flush-%1").arg(QUuid::createUuid().toString(QUuid::Id128))));
        MacBlocklistViewModel::Services offline = account().services();
        offline.settings.backendURL = unreachableURL();
        MacBlocklistViewModel unreachable(offline);
        LogCapture log;
        QVERIFY(!QCoro::waitFor(unreachable.syncServicesToAGH()));
        QCOMPARE(log.messages().size(), 1);
        QVERIFY2(log.messages().first().startsWith(QStringLiteral("[syncServicesToAGH] Sync error: ")),
                 qPrintable(log.messages().first()));
        QVERIFY(unreachable.filterUpdateFailed());
        QCOMPARE(flushes.runs(), 1);

        QCOMPARE(QCoro::waitFor(account().client().auth().signOut()), QString());
        log.clear();
        QVERIFY(!QCoro::waitFor(model().syncToAGH()));
        QCOMPARE(m_control->pushes().size(), 0);
        QCOMPARE(log.messages().size(), 1);
        QVERIFY(log.messages().first().startsWith(QStringLiteral("[syncToAGH] Sync error: ")));
        QCOMPARE(flushes.runs(), 2);
    }

    // A push that did not arrive is shown, repeated by the next load even with nothing left on,
    // and forgotten once one arrives.
    void aFailedPushIsShownAndRepeated()
    {
        const CustomRule rule = storeRule("gone.example");
        QCoro::waitFor(model().fetchRules());
        QTRY_COMPARE(m_control->pushes().size(), 1);
        QVERIFY(!model().filterUpdateFailed());

        m_control->fail(QStringLiteral("/functions/v1/agh-update-client"), "POST", 500, 2);
        QCoro::waitFor(model().removeRule(rule));
        QVERIFY(model().rules().isEmpty());
        QVERIFY(model().filterUpdateFailed());
        QCOMPARE(model().errorMessage(), QString());

        QCoro::waitFor(model().fetchRules());
        QTRY_COMPARE(m_control->pushes().size(), 4);
        QCOMPARE(m_control->pushes().last(), Json({{"device_id", str(account().deviceId())}, {"blocked_domains", Json::array()}}));
        QTRY_VERIFY(!model().filterUpdateFailed());
        QCoro::waitFor(model().fetchRules());
        QTest::qWait(100);
        QCOMPARE(m_control->pushes().size(), 4);
    }

    // Nothing is built from a list that was never read: after a failed first load every change
    // of that list (and lockdown, whose push carries the domains) is refused with a message and
    // writes nothing, and the resolver keeps what an earlier run gave it. The refusal itself
    // starts the load again, whose push is the stored list.
    void changesWaitForTheirList_data()
    {
        QTest::addColumn<QString>("table"); // whose first load fails
        QTest::addColumn<QString>("change");
        for (const char* change : {"addRule", "removeRule", "scheduleRule", "toggleRule", "ruleDevices", "lockdown"})
            QTest::addRow("domains fail, %s", change) << "custom_rules" << change;
        for (const char* change : {"addService", "removeService", "scheduleService", "toggleService", "serviceDevices",
                                   "catalogueChip", "blockAll"})
            QTest::addRow("services fail, %s", change) << "blocked_services" << change;
    }

    void changesWaitForTheirList()
    {
        QFETCH(QString, table);
        QFETCH(QString, change);
        const CustomRule one = storeRule("one.example");
        storeRule("two.example");
        const BlockedService reddit = storeService("reddit", "Reddit");
        {
            // An earlier run of the application gave the resolver the stored lists.
            MacBlocklistViewModel earlier(account().services());
            QCoro::waitFor(earlier.fetchRules());
            QCoro::waitFor(earlier.fetchServices());
            QTRY_COMPARE(m_control->pushes().size(), 2);
        }
        auto held = [this] {
            Json resolver = m_control->resolver(account().clientId());
            return Json{{"blocked_domains", sortedNames(resolver["blocked_domains"])},
                        {"blocked_services", sortedNames(resolver["blocked_services"])}, {"lockdown", resolver["lockdown"]}};
        };
        const Json before = held();
        QCOMPARE(before["blocked_domains"], Json({"one.example", "two.example"}));
        QCOMPARE(before["blocked_services"], Json({"reddit"}));

        m_control->fail(QStringLiteral("/rest/v1/") + table, "GET", 503);
        loadAll();
        QCOMPARE(model().errorMessage(), QStringLiteral("Service unavailable (armed failure 503)"));
        QCOMPARE(model().loadFailureText(), QStringLiteral("Your blocklist couldn't be loaded, so it can't be changed until it is."));
        QTRY_COMPARE(m_control->pushes().size(), 3); // the other list's, read as it should be
        m_control->forgetWrites();

        const BlockSchedule weekdays{BlockSchedule::ScheduleType::scheduled, {1, 2, 3, 4, 5}, QStringLiteral("09:00"),
                                     QStringLiteral("17:00"), QStringLiteral("UTC")};
        const QUuid me = *parseUuid(account().deviceId());
        const ServiceDefinition youtube = *findService(QStringLiteral("youtube"));
        const std::map<QString, std::function<QCoro::Task<>()>> changes = {
            {"addRule", [&]() -> QCoro::Task<> { co_await model().addRule(QStringLiteral("three.example")); }},
            {"removeRule", [&] { return model().removeRule(one); }},
            {"scheduleRule", [&] { return model().setRuleSchedule(one, weekdays); }},
            {"toggleRule", [&] { return model().toggleRule(one); }},
            {"ruleDevices", [&] { return model().setRuleDevices(one, {me}); }},
            {"lockdown", [&] { return model().toggleLockdown(); }},
            {"addService", [&] { return model().addService(youtube); }},
            {"removeService", [&] { return model().removeService(reddit); }},
            {"scheduleService", [&] { return model().setServiceSchedule(reddit, weekdays); }},
            {"toggleService", [&] { return model().toggleService(reddit); }},
            {"serviceDevices", [&] { return model().setServiceDevices(reddit, {me}); }},
            {"catalogueChip", [&] { return model().toggleCatalogService(*findService(QStringLiteral("reddit"))); }},
            {"blockAll", [&] { return model().blockAllInCategory({youtube, *findService(QStringLiteral("reddit"))}); }},
        };
        QCoro::waitFor(changes.at(change)());
        // An add is refused in its sheet; every other change on the screen.
        const bool add = change == QLatin1String("addRule");
        QCOMPARE(add ? model().addRuleError() : model().errorMessage(), MacBlocklistViewModel::notLoadedText());
        QVERIFY(!model().isTogglingLockdown());

        // The load the refusal started reads the list and pushes it as stored.
        QTRY_VERIFY(model().rulesLoaded() && model().servicesLoaded());
        QTRY_COMPARE(m_control->pushes().size(), 1);
        QCOMPARE(model().loadFailureText(), QString());
        QCOMPARE(model().errorMessage(), QString());
        QCOMPARE(model().addRuleError(), QString());
        QCOMPARE(m_control->writes(QStringLiteral("/rest/v1/")).size(), std::size_t(0));
        QCOMPARE(held(), before);
    }

    // Once the list is read the refused change goes through, on top of what is stored.
    void aRefusedChangeWorksOnceTheListIsRead()
    {
        storeRule("one.example");
        storeRule("two.example");
        m_control->fail(QStringLiteral("/rest/v1/custom_rules"), "GET", 503);
        loadAll();
        QVERIFY(!QCoro::waitFor(model().addRule(QStringLiteral("three.example"))));
        QTRY_VERIFY(model().rulesLoaded());
        QVERIFY(QCoro::waitFor(model().addRule(QStringLiteral("three.example"))));
        QCOMPARE(sortedNames(m_control->resolver(account().clientId())["blocked_domains"]),
                 Json({"one.example", "three.example", "two.example"}));
    }

    // The device list that failed says so instead of leaving the switches dead for the session,
    // and is read again by the screen's "Try again" (and each visit), or by a switch refused
    // for want of it.
    void aFailedDeviceListIsSaidAndReadAgain_data()
    {
        QTest::addColumn<bool>("bySwitch");
        QTest::newRow("try again") << false;
        QTest::newRow("a switch") << true;
    }

    void aFailedDeviceListIsSaidAndReadAgain()
    {
        QFETCH(bool, bySwitch);
        const CustomRule rule = storeRule("one.example");
        QCoro::waitFor(model().fetchRules());
        m_control->fail(QStringLiteral("/rest/v1/devices"), "GET", 503);
        QCoro::waitFor(model().fetchDevices());
        QCoro::waitFor(model().fetchLockdownState());
        QVERIFY(!model().devicesLoaded());
        QCOMPARE(model().loadFailureText(),
                 QStringLiteral("Your devices couldn't be loaded, so the switches for this computer are off until they are."));
        QCOMPARE(model().errorMessage(), QString());
        m_control->forgetWrites();

        if (bySwitch) {
            QCoro::waitFor(model().toggleRule(rule));
            QCOMPARE(model().errorMessage(), MacBlocklistViewModel::notLoadedText());
            QCOMPARE(m_control->writes(QStringLiteral("/rest/v1/")).size(), std::size_t(0));
        } else {
            model().reloadMissing();
        }
        QTRY_VERIFY(model().devicesLoaded());
        QCOMPARE(model().loadFailureText(), QString());
        QCOMPARE(model().errorMessage(), QString());
        QCoro::waitFor(model().toggleRule(model().rules().first()));
        QVERIFY(!model().rules().first().isActive);
        QCOMPARE(m_control->writes(QStringLiteral("/rest/v1/custom_rules")).size(), std::size_t(1));
    }

    // A sign-out leaves nothing of the user behind, and a load still under way brings nothing back.
    void signOutEmptiesEverything()
    {
        QTemporaryDir dir;
        SystemConfigStore store(dir.filePath(QStringLiteral("system")));
        DNSProxyManager proxy(store);
        ContentFilterManager filter(store, proxy);
        ScriptedExtensionManager extensions;
        SystemExtensionActivator activator(extensions);
        MacAuthService::Services services;
        services.client = &account().client();
        services.defaults = &account().defaults();
        services.proxy = &proxy;
        services.filter = &filter;
        services.activator = &activator;
        services.settings = account().services().settings;
        MacAuthService auth(services);
        MacBlocklistViewModel::Services modelServices = account().services();
        modelServices.auth = &auth;
        MacBlocklistViewModel viewModel(modelServices);

        storeRule("mine.example");
        storeService("reddit", "Reddit");
        QCoro::waitFor(viewModel.fetchRules());
        QCoro::waitFor(viewModel.fetchServices());
        QCoro::waitFor(viewModel.fetchDevices());
        QCOMPARE(viewModel.rules().size(), 1);
        QVERIFY(viewModel.devicesLoaded());

        auto pending = viewModel.fetchRules();
        viewModel.clear();
        QCoro::waitFor(std::move(pending));
        QVERIFY(viewModel.rules().isEmpty());
        QVERIFY(!viewModel.isLoading());

        QCoro::waitFor(viewModel.fetchRules());
        QCOMPARE(viewModel.rules().size(), 1);
        QCOMPARE(QCoro::waitFor(auth.signOut()), QString());
        QVERIFY(viewModel.rules().isEmpty());
        QVERIFY(viewModel.blockedServices().isEmpty());
        QVERIFY(viewModel.userDevices().isEmpty());
        QVERIFY(!viewModel.devicesLoaded());
        QCOMPARE(viewModel.ruleRows()->count(), 0);
        QCOMPARE(viewModel.errorMessage(), QString());
    }

    void eventLogAddressesActivePartners()
    {
        const QString first = addPartner();
        const QString second = addPartner();
        addPartner("pending");
        account().insert(QStringLiteral("partnerships"), {{"protected_id", str(account().userId())}, {"status", "active"}});

        QCoro::waitFor(model().logEvent(QStringLiteral("domain_blocked"), QStringLiteral("Blocked x.example"),
                                        QStringLiteral("x.example")));
        const Json alerts = alertsOf("domain_blocked");
        QCOMPARE(alerts.size(), std::size_t(1));
        const Json& alert = alerts[0];
        QCOMPARE(alert["severity"], Json("info"));
        QCOMPARE(alert["message"], Json("Blocked x.example"));
        QCOMPARE(s(alert["device_id"]).toUpper(), account().deviceId());
        QCOMPARE(alert["favicon_url"], Json(nullptr));
        // The row as sent leaves out what has no value.
        const Json sent = m_control->writes(QStringLiteral("/rest/v1/alerts")).back()["body"];
        QCOMPARE(sent, Json({{"user_id", str(account().userId())}, {"alert_type", "domain_blocked"}, {"severity", "info"},
                             {"message", "Blocked x.example"}, {"device_id", str(account().deviceId())},
                             {"domain", "x.example"}}));
        const Json recipients = recipientsOf(alert);
        QCOMPARE(recipients.size(), std::size_t(2));
        QStringList partners;
        for (const Json& r : recipients) {
            partners << s(r["partner_id"]).toUpper();
            QCOMPARE(r["pushed_at"], Json(nullptr));
        }
        partners.sort();
        QStringList expected{first, second};
        expected.sort();
        QCOMPARE(partners, expected);

        // Lockdown events are pushed at once: every row carries the moment, to the second, in UTC.
        const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
        QCoro::waitFor(model().logEvent(QStringLiteral("lockdown_enabled"), QStringLiteral("Activated lockdown mode")));
        const Json lockdown = alertsOf("lockdown_enabled");
        const Json sentRecipients = m_control->writes(QStringLiteral("/rest/v1/alert_recipients")).back()["body"];
        QCOMPARE(sentRecipients.size(), std::size_t(2));
        const QString pushedAt = s(sentRecipients[0]["pushed_at"]);
        QCOMPARE(sentRecipients[1]["pushed_at"], sentRecipients[0]["pushed_at"]);
        QVERIFY2(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")).match(pushedAt).hasMatch(),
                 qPrintable(pushedAt));
        const QDateTime at = QDateTime::fromString(pushedAt, Qt::ISODate);
        QVERIFY(at >= before && at <= QDateTime::currentDateTimeUtc());
        QCOMPARE(s(sentRecipients[0]["alert_id"]), s(lockdown[0]["id"]).toUpper());
    }

    void eventLogFailures()
    {
        addPartner();
        LogCapture log;
        // The partners cannot be read: the alert stays, addressed to nobody.
        m_control->fail(QStringLiteral("/rest/v1/partnerships"), "GET", 500);
        QCoro::waitFor(model().logEvent(QStringLiteral("domain_toggled"), QStringLiteral("Unblocked a.example")));
        QCOMPARE(log.messages(), QStringList{QStringLiteral("[logEvent] Failed to insert alert (domain_toggled): Service unavailable (armed failure 500)")});
        QCOMPARE(alertsOf("domain_toggled").size(), std::size_t(1));
        QCOMPARE(recipientsOf(alertsOf("domain_toggled")[0]).size(), std::size_t(0));

        // A recipient row that cannot be written leaves a line too.
        log.clear();
        m_control->fail(QStringLiteral("/rest/v1/alert_recipients"), "POST", 500);
        QCoro::waitFor(model().logEvent(QStringLiteral("service_scheduled"), QStringLiteral("Set Reddit to always blocked")));
        QCOMPARE(log.messages(),
                 QStringList{QStringLiteral("[logEvent] Failed to insert alert recipients (service_scheduled): Service unavailable (armed failure 500)")});

        // The alert itself refused.
        log.clear();
        m_control->fail(QStringLiteral("/rest/v1/alerts"), "POST", 500);
        QCoro::waitFor(model().logEvent(QStringLiteral("service_blocked"), QStringLiteral("Blocked Reddit")));
        QCOMPARE(log.messages(), QStringList{QStringLiteral("[logEvent] Failed to insert alert (service_blocked): Service unavailable (armed failure 500)")});

        // Nobody signed in: nothing is sent at all.
        m_control->forgetWrites();
        account().defaults().remove(QStringLiteral("user_id"));
        QCoro::waitFor(model().logEvent(QStringLiteral("domain_blocked"), QStringLiteral("Blocked b.example")));
        QCOMPARE(m_control->writes(QStringLiteral("/rest/v1/")).size(), std::size_t(0));
    }
};

QTEST_MAIN(BlocklistViewModelTest)
#include "tst_blocklistviewmodel.moc"
