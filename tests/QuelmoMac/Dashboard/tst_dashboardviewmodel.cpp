// The home dashboard's view model against the running stand-in: the full load of the seeded
// scenario and what it publishes, loads that fail or stop part-way, the user's alerts arriving
// live, the partner refresh after its pauses, and a sign-out followed by another user.
#include "DashboardScenario.h"

#include <BackendClient.h>
#include <Dashboard/MacDashboardViewModel.h>
#include <MacAuthService.h>
#include <Models/DeviceOrdering.h>
#include <Realtime.h>
#include <RealtimeService.h>

#include <QAbstractItemModelTester>
#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

// The moment the tests' calendar stands at: a Sunday, late in the month (UTC+1).
const QDateTime testNow(QDate(2026, 12, 20), QTime(12, 0), Qt::UTC);

QStringList deviceNames(const QList<Device>& devices)
{
    QStringList out;
    for (const Device& d : devices)
        out << d.deviceName.value_or(QString());
    return out;
}

QStringList alertTypes(const QList<QuelmoAlert>& alerts)
{
    QStringList out;
    for (const QuelmoAlert& a : alerts)
        out << a.alertType + (a.stopReason ? QStringLiteral("/") + *a.stopReason : QString());
    return out;
}

QStringList actors(const QList<ActivityFeedItem>& feed)
{
    QStringList out;
    for (const ActivityFeedItem& item : feed)
        out << item.actorName + QLatin1Char(':') + item.alert.alertType;
    return out;
}

QStringList otherNames(const QList<PartnershipDisplay>& displays)
{
    QStringList out;
    for (const PartnershipDisplay& d : displays)
        out << d.partnerName();
    return out;
}

int count(const QStringList& requests, const QString& part)
{
    return int(std::count_if(requests.begin(), requests.end(), [&](const QString& r) { return r.contains(part); }));
}

// The view model of one signed-in person, over a realtime service of its own.
struct Home {
    std::unique_ptr<RealtimeService> realtime;
    std::unique_ptr<MacDashboardViewModel> viewModel;

    Home(BackendClient* client, SharedDefaults* defaults, std::function<CalendarContext()> calendar,
         MacAuthService* auth = nullptr)
        : realtime(std::make_unique<RealtimeService>(RealtimeService::Services{client, auth}))
        , viewModel(std::make_unique<MacDashboardViewModel>(
              MacDashboardViewModel::Services{client, defaults, realtime.get(), auth, std::move(calendar)}))
    {
    }
    MacDashboardViewModel* operator->() const { return viewModel.get(); }
    MacDashboardViewModel& operator*() const { return *viewModel; }
};

} // namespace

class DashboardViewModelTest : public StandInPeopleTestCase {
    Q_OBJECT

    Home homeOf(const TestPerson& person, const DashboardScenario& scenario)
    {
        return Home(person.client.get(), person.defaults.get(), [&scenario] { return scenario.calendar(); });
    }

private slots:
    void theFullLoadPublishesTheScenario()
    {
        const DashboardScenario s(*m_standIn, testNow);
        Home home = homeOf(s.olivia, s);
        MacDashboardViewModel& vm = *home;
        QAbstractItemModelTester cards(vm.partnerCards());
        // Loading is shown before any load ran.
        QVERIFY(vm.isLoadingCore());
        QVERIFY(vm.isLoadingPartners());
        QSignalSpy coreDone(&vm, &MacDashboardViewModel::isLoadingCoreChanged);
        clearTableRequests(*m_standIn);

        QCoro::waitFor(vm.loadData());
        QVERIFY(!vm.isLoadingCore());
        QVERIFY(!vm.isLoadingPartners());

        // The user's own data.
        QCOMPARE(deviceNames(vm.devices()), (QStringList{"Old MacBook", "Work Mac"}));
        QCOMPARE(vm.currentDevice()->deviceName, QStringLiteral("Work Mac"));
        QCOMPARE(alertTypes(vm.alerts()),
                 (QStringList{"tunnel_disabled/stale_connection", "domain_blocked", "tunnel_enabled",
                              "tunnel_disabled/user_initiated", "app_uninstalled", "tunnel_disabled", "tunnel_disabled"}));
        QCOMPARE(vm.partnerships().size(), 2);
        for (const Partnership& p : vm.partnerships())
            QCOMPARE(uuidText(p.protectedId), s.olivia.userId);
        QCOMPARE(vm.protectionSince(), std::optional(s.ago(2 * 86400 + 4 * 3600)));
        QCOMPARE(vm.monthDisconnectDays(), (DaySet{1, 3, 17}));
        QVERIFY(vm.hasBlocklistRules());

        // Whom her alerts went to, and the notes on hers and on Alex's.
        const QUuid domainAlert(s.domainAlert);
        const QList<RecipientInfo> sentTo = {
            {QStringLiteral("Alex"), QStringLiteral("fox"), QStringLiteral("AD"), true},
            {QStringLiteral("Partner"), std::nullopt, QStringLiteral("PA"), false},
        };
        QCOMPARE(vm.alertRecipients().value(domainAlert), sentTo);
        QCOMPARE(vm.alertRecipients().value(QUuid(s.stopAlert)).size(), 1);
        QCOMPARE(vm.alertRecipients().size(), 2);
        QCOMPARE(vm.alertNoteCounts(), (QHash<QUuid, qint64>{{domainAlert, 2}, {QUuid(s.alexAlert), 1}}));

        // The people she watches, in the order of her partnerships, with their names.
        QCOMPARE(otherNames(vm.monitoringDisplays()), (QStringList{"Alex Doe", "bea@example.com"}));
        const QString alexKey = s.alex.userId.toLower();
        const QString beaKey = s.bea.userId.toLower();
        QCOMPARE(vm.watchedNames().displayNames, (QHash<QString, QString>{{alexKey, "Alex"}, {beaKey, "bea@example.com"}}));
        QCOMPARE(vm.watchedNames().initials, (QHash<QString, QString>{{alexKey, "AD"}, {beaKey, "BE"}}));
        QCOMPARE(vm.watchedNames().avatarIds.value(alexKey), std::optional<QString>(QStringLiteral("fox")));
        QCOMPARE(deviceNames(vm.partnerDevicesCache()), (QStringList{"Alex's Mac", "Bea's iPhone"}));

        // The feeds.
        QCOMPARE(actors(vm.sentFeed()),
                 (QStringList{"You:domain_blocked", "You:tunnel_enabled", "You:tunnel_disabled", "You:app_uninstalled",
                              "You:tunnel_disabled", "You:tunnel_disabled"}));
        QCOMPARE(vm.recentSentFeed().size(), 3);
        const ActivityFeedItem first = vm.sentFeed().first();
        QCOMPARE(first.recipients, sentTo);
        QCOMPARE(first.noteCount, 2);
        QCOMPARE(first.deviceInfo->deviceName, QStringLiteral("Work Mac"));
        QCOMPARE(actors(vm.receivedFeed()),
                 (QStringList{"bea@example.com:tunnel_disabled", "Alex:domain_blocked", "Alex:tunnel_enabled"}));
        QCOMPARE(vm.receivedFeed()[0].initials, QStringLiteral("BE"));
        QCOMPARE(vm.receivedFeed()[0].deviceInfo->deviceName, QStringLiteral("Bea's iPhone"));
        QCOMPARE(vm.receivedFeed()[1].noteCount, 1);
        QCOMPARE(vm.recentReceivedFeed().size(), 3);
        QCOMPARE(vm.sentFeedValue().size(), 6);
        QCOMPARE(vm.recentSentFeedValue().first().toMap().value(QStringLiteral("actorName")).toString(), QStringLiteral("You"));

        // One summary per watched partnership, found by the partnership and not by the person.
        QCOMPARE(vm.partnerSummaries().size(), 2);
        const PartnerSummary alex = vm.partnerSummaries().value(QUuid(s.watchesAlex));
        QVERIFY(alex.isProtected);
        QCOMPARE(alex.lastSeen, std::optional(s.ago(600)));
        QCOMPARE(alex.protectionSince, std::optional(s.ago(5 * 86400)));
        QCOMPARE(alex.activeRuleCount, 3);
        QCOMPARE(alex.activeServiceCount, 1);
        QVERIFY(alex.notificationsEnabled);
        const PartnerSummary bea = vm.partnerSummaries().value(QUuid(s.watchesBea));
        QVERIFY(!bea.isProtected);
        QCOMPARE(bea.lastSeen, std::optional(s.ago(14 * 3600)));
        QCOMPARE(bea.protectionSince, std::nullopt);
        QCOMPARE(bea.activeRuleCount, 0);
        QCOMPARE(bea.activeServiceCount, 2);
        QVERIFY(!vm.partnerSummaries().contains(QUuid(s.alex.userId)));
        QCOMPARE(vm.partnerCards()->count(), 2);
        QCOMPARE(vm.monitoredEntry(s.bea.userId).value(QStringLiteral("partnershipId")).toString(), s.watchesBea.toUpper());
        QVERIFY(vm.monitoredEntry(s.bea.userId.toLower()).isEmpty());

        // This week: today (a Sunday, the week's first day) passing, the rest to come.
        const auto week = vm.weekStatuses();
        QCOMPARE(week.size(), size_t(7));
        QCOMPARE(week.front().status.kind, DayStatus::Kind::Today);
        QVERIFY(week.front().status.passing);
        QCOMPARE(week.back().status.kind, DayStatus::Kind::Future);

        // The watched people's devices seed the realtime service, whose four channels open, and the
        // user's own alert channel opens.
        QCOMPARE(deviceNames(home.realtime->partnerDevices()), (QStringList{"Alex's Mac", "Bea's iPhone"}));
        QVERIFY(waitUntil([&] { return home.realtime->channelNames().size() == 4; }));
        QCOMPARE(home.realtime->channelNames(),
                 (QStringList{"partner-devices", "partner-alerts", "partner-rules", "partner-services"}));
        QVERIFY(waitUntil([&] { return vm.alertChannel() != nullptr; }));
        QCOMPARE(vm.alertChannel()->name(), QStringLiteral("mac-dashboard-alerts"));

        // Seventeen table requests: four core queries, two blocklist checks, the month's
        // disconnects, recipients and their names, the watched users, their devices and alerts,
        // their active rules and services, one tunnel-alert query per watched person, and the notes.
        const QStringList requests = tableRequests(*m_standIn);
        QCOMPARE(requests.size(), 17);
        QCOMPARE(count(requests, QStringLiteral("alert_type=in.(tunnel_enabled,tunnel_disabled)")), 2);
        QCOMPARE(count(requests, QStringLiteral("alert_type=in.(tunnel_disabled,app_uninstalled)&created_at=gte.")), 1);
        QVERIFY2(count(requests, QStringLiteral("created_at=gte.2026-11-30T23:00:00Z")) == 1, qPrintable(requests.join('\n')));
        QCOMPARE(coreDone.count(), 1);
    }

    void whatFailedLoadsAndStoppedLoadsLeave()
    {
        const DashboardScenario s(*m_standIn, testNow);
        Home home = homeOf(s.olivia, s);
        MacDashboardViewModel& vm = *home;
        QCoro::waitFor(vm.loadData());
        const QList<Device> devicesBefore = vm.devices();
        const QList<QuelmoAlert> partnerAlertsBefore = vm.partnerAlerts();

        // A failed core query: both flags off, everything as it was (the devices read before it
        // are not taken).
        s.olivia.update(QStringLiteral("devices"), s.workMac, Json{{"device_name", "Renamed Mac"}});
        m_standIn->failNext("GET", QStringLiteral("/rest/v1/partnerships"));
        QCoro::waitFor(vm.loadData());
        QVERIFY(!vm.isLoadingCore() && !vm.isLoadingPartners());
        QCOMPARE(deviceNames(vm.devices()), deviceNames(devicesBefore));

        // The watched people's devices fail after their names came in: the new names stay, the
        // partner alerts of the earlier load too.
        s.alex.update(QStringLiteral("users"), s.alex.userId, Json{{"display_name", "Alexander Doe"}});
        const auto armed = connect(&vm, &MacDashboardViewModel::isLoadingCoreChanged, this, [&] {
            if (!vm.isLoadingCore())
                m_standIn->failNext("GET", QStringLiteral("/rest/v1/devices"));
        });
        QCoro::waitFor(vm.loadData());
        disconnect(armed);
        QVERIFY(!vm.isLoadingCore() && !vm.isLoadingPartners());
        QCOMPARE(vm.watchedNames().displayNames.value(s.alex.userId.toLower()), QStringLiteral("Alexander"));
        QVERIFY(deviceNames(vm.devices()).contains(QStringLiteral("Renamed Mac")));
        QCOMPARE(vm.partnerAlerts(), partnerAlertsBefore);

        // Nobody signed in: nothing is asked.
        SharedDefaults empty;
        Home nobody(s.olivia.client.get(), &empty, [&s] { return s.calendar(); });
        clearTableRequests(*m_standIn);
        QCoro::waitFor(nobody->loadData());
        QVERIFY(!nobody->isLoadingCore() && !nobody->isLoadingPartners());
        QVERIFY(tableRequests(*m_standIn).isEmpty());

        // Leaving the home page stops its load after the query under way; a newer load keeps
        // the flags.
        Home page = homeOf(s.olivia, s);
        clearTableRequests(*m_standIn);
        page->appear();
        page->leave();
        QVERIFY(waitUntil([&] { return !page->isLoadingCore(); }));
        QVERIFY(page->devices().isEmpty());
        QVERIFY(!page->isLoadingPartners());
        QVERIFY(waitUntil([&] { return tableRequests(*m_standIn).size() >= 4; }));
        QTest::qWait(300);
        QCOMPARE(tableRequests(*m_standIn).size(), 4);
        page->appear();
        page->leave();
        page->refresh();
        QVERIFY(waitUntil([&] { return !page->isLoadingPartners(); }));
        QCOMPARE(deviceNames(page->devices()), (QStringList{"Old MacBook", "Renamed Mac"}));
        QCOMPARE(page->partnerSummaries().size(), 2);
    }

    void aLoadWithoutWatchedPeopleKeepsTheEarlierOnes()
    {
        const TestPerson sam = m_standIn->signUp(QStringLiteral("Sam"));
        const TestPerson kim = m_standIn->signUp(QStringLiteral("Kim"));
        m_standIn->link(sam, kim);
        // Sam blocks no domain, but a service.
        sam.insert(QStringLiteral("blocked_services"),
                   Json{{"user_id", sam.userId.toStdString()}, {"service_id", "tiktok"}, {"service_name", "TikTok"}, {"is_active", true}});
        Home home(sam.client.get(), sam.defaults.get(), [] { return CalendarContext::current(); });
        QCoro::waitFor(home->loadData());
        QVERIFY(home->hasBlocklistRules());
        QCOMPARE(home->monitoringDisplays().size(), 1);
        // Nothing to show at all: no activity, no own partnerships.
        QVERIFY(home->sentFeed().isEmpty() && home->receivedFeed().isEmpty());
        QVERIFY(!home->hasPartnerships());

        // The partnership ends: the next load ends early and keeps the cards of the last one.
        QVERIFY(QCoro::waitFor(sam.client->from(QStringLiteral("partnerships"))
                                   .deleteRows()
                                   .eq(QStringLiteral("partner_id"), sam.userId)
                                   .execute())
                    .ok());
        QCoro::waitFor(home->loadData());
        QVERIFY(!home->isLoadingPartners());
        QCOMPARE(home->monitoringDisplays().size(), 1);
    }

    void theUsersNewAlertsArriveLive()
    {
        const DashboardScenario s(*m_standIn, testNow);
        // Fill up to 31 alerts: the load keeps 30.
        Json more = Json::array();
        for (int i = 0; i < 24; ++i)
            more.push_back({{"user_id", s.olivia.userId.toStdString()}, {"alert_type", "domain_blocked"},
                            {"created_at", timestampText(s.ago(40 * 86400 + i)).toStdString()}});
        s.olivia.insert(QStringLiteral("alerts"), more);
        Home home = homeOf(s.olivia, s);
        MacDashboardViewModel& vm = *home;
        QCoro::waitFor(vm.loadData());
        QCOMPARE(vm.alerts().size(), 30);
        QVERIFY(waitUntil([&] { return vm.alertChannel() && vm.alertChannel()->state() == RealtimeChannel::State::Joined; }));
        QSignalSpy handled(&vm, &MacDashboardViewModel::liveAlertHandled);
        QSignalSpy feeds(&vm, &MacDashboardViewModel::feedsChanged);
        const QuelmoAlert oldest = vm.alerts().last();

        // Alex's alert on the same table reaches the channel and changes nothing.
        DashboardScenario::addAlert(s.alex, "tunnel_disabled", s.now, s.alexMac);
        // A stale stop of the work Mac: taken, ends the protection run, adds no day.
        DashboardScenario::addAlert(s.olivia, "tunnel_disabled", s.now, s.workMac, QStringLiteral("stale_connection"));
        QVERIFY(waitUntil([&] { return handled.count() == 1; }, 10000));
        QCOMPARE(vm.alerts().size(), 30);
        QCOMPARE(alertTypes(vm.alerts().mid(0, 1)), QStringList{"tunnel_disabled/stale_connection"});
        QVERIFY(!vm.alerts().contains(oldest));
        QCOMPARE(vm.protectionSince(), std::nullopt);
        QCOMPARE(vm.monthDisconnectDays(), (DaySet{1, 3, 17}));
        QVERIFY(feeds.count() > 0);

        // A removal today adds today.
        DashboardScenario::addAlert(s.olivia, "app_uninstalled", s.now, s.oldMac);
        QVERIFY(waitUntil([&] { return handled.count() == 2; }, 10000));
        QCOMPARE(vm.monthDisconnectDays(), (DaySet{1, 3, 17, 20}));
        QCOMPARE(vm.alerts().first().alertType, QStringLiteral("app_uninstalled"));
        // Its recipients are not in the backend yet: none; and no note count until a load.
        QVERIFY(!vm.alertRecipients().contains(vm.alerts().first().id));
        QCOMPARE(vm.sentFeed().first().noteCount, 0);

        // A start: protection runs again from it.
        const QString started = DashboardScenario::addAlert(s.olivia, "tunnel_enabled", s.now.addSecs(60), s.workMac);
        QVERIFY(waitUntil([&] { return handled.count() == 3; }, 10000));
        QCOMPARE(vm.protectionSince(), std::optional(s.now.addSecs(60)));
        QCOMPARE(handled.count(), 3);
        QCOMPARE(alertTypes(vm.alerts().mid(0, 3)),
                 (QStringList{"tunnel_enabled", "app_uninstalled", "tunnel_disabled/stale_connection"}));

        // One alert's recipients, once they are there, come in without touching the others.
        s.olivia.insert(QStringLiteral("alert_recipients"),
                        Json{{"alert_id", started.toStdString()}, {"partner_id", s.bea.userId.toStdString()}});
        const auto others = vm.alertRecipients();
        QCoro::waitFor(vm.loadAlertRecipient(vm.alerts().first()));
        QCOMPARE(vm.alertRecipients().value(QUuid(started)),
                 (QList<RecipientInfo>{{QStringLiteral("Partner"), std::nullopt, QStringLiteral("PA"), false}}));
        QCOMPARE(vm.alertRecipients().size(), others.size() + 1);
    }

    void twoLoadsCloseTogetherKeepOneChannel()
    {
        const DashboardScenario s(*m_standIn, testNow);
        Home home = homeOf(s.olivia, s);
        MacDashboardViewModel& vm = *home;
        auto first = vm.loadData();
        auto second = vm.loadData();
        QCoro::waitFor(std::move(first));
        QCoro::waitFor(std::move(second));
        QVERIFY(waitUntil([&] { return vm.alertChannel() && vm.alertChannel()->state() == RealtimeChannel::State::Joined; }));
        QSignalSpy handled(&vm, &MacDashboardViewModel::liveAlertHandled);
        const QString id = DashboardScenario::addAlert(s.olivia, "domain_blocked", s.now, s.workMac);
        QVERIFY(waitUntil([&] { return handled.count() == 1; }, 10000));
        QTest::qWait(300);
        const auto withId = std::count_if(vm.alerts().begin(), vm.alerts().end(),
                                          [&](const QuelmoAlert& a) { return a.id == QUuid(id); });
        QCOMPARE(withId, 1);
        QCOMPARE(handled.count(), 1);
    }

    // A live alert whose copy a load stored while it waited in line is held once, in the list and
    // in the feed.
    void aLiveAlertALoadAlreadyHoldsShowsOnce()
    {
        const DashboardScenario s(*m_standIn, testNow);
        Home home = homeOf(s.olivia, s);
        MacDashboardViewModel& vm = *home;
        QCoro::waitFor(vm.loadData());
        QVERIFY(waitUntil([&] { return vm.alertChannel() && vm.alertChannel()->state() == RealtimeChannel::State::Joined; }));
        QSignalSpy handled(&vm, &MacDashboardViewModel::liveAlertHandled);

        // While the first live alert is being handled, a second one comes in and waits in line;
        // a load then reads it from the backend before its live copy is handled.
        QString second;
        bool loaded = false;
        auto connection = connect(&vm, &MacDashboardViewModel::liveAlertHandled, &vm, [&] {
            if (!second.isEmpty())
                return;
            second = DashboardScenario::addAlert(s.olivia, "domain_blocked", s.now.addSecs(2), s.workMac, std::nullopt,
                                                 QStringLiteral("second.example"));
            QTest::qWait(500); // its live copy arrives and queues behind this one
            QCoro::waitFor(vm.loadData());
            loaded = true;
        });
        const QString first = DashboardScenario::addAlert(s.olivia, "domain_blocked", s.now.addSecs(1), s.workMac, std::nullopt,
                                                          QStringLiteral("first.example"));
        QVERIFY(waitUntil([&] { return loaded && handled.count() >= 2; }, 20000));
        disconnect(connection);
        QVERIFY(vm.alerts().first().id == QUuid(second));

        const QList<ActivityFeedItem> feed = vm.sentFeed();
        for (const QString& id : {first, second}) {
            const auto inList = std::count_if(vm.alerts().begin(), vm.alerts().end(),
                                              [&](const QuelmoAlert& a) { return a.id == QUuid(id); });
            const auto inFeed = std::count_if(feed.begin(), feed.end(),
                                              [&](const ActivityFeedItem& item) { return item.alert.id == QUuid(id); });
            QCOMPARE(inList, 1);
            QCOMPARE(inFeed, 1);
        }
    }

    void partnerChangesRefreshTheSummariesAfterThePauses()
    {
        const DashboardScenario s(*m_standIn, testNow);
        Home home = homeOf(s.olivia, s);
        MacDashboardViewModel& vm = *home;
        vm.setRefreshDelays(150ms, 150ms);
        QCoro::waitFor(vm.loadData());
        QVERIFY(waitUntil([&] { return home.realtime->channelNames().size() == 4; }));
        QSignalSpy refreshed(&vm, &MacDashboardViewModel::partnersRefreshed);
        // The state as it stands when the bindings are made starts no refresh.
        QVERIFY(!refreshed.wait(600));

        // A burst of writes of the watched people's devices makes one refresh, once both pauses
        // have passed after the last of them.
        QElapsedTimer burst;
        burst.start();
        for (int i = 0; i < 10; ++i)
            home.realtime->setPartnerDevices(home.realtime->partnerDevices());
        QVERIFY(refreshed.wait(5000));
        QVERIFY(burst.elapsed() >= 300);
        QVERIFY(!refreshed.wait(600));
        QCOMPARE(refreshed.count(), 1);

        // Alex's Mac goes off: the device channel hears it and the summary follows.
        s.alex.update(QStringLiteral("devices"), s.alexMac, Json{{"tunnel_connected", false}});
        QVERIFY(waitUntil([&] { return !vm.partnerSummaries().value(QUuid(s.watchesAlex)).isProtected; }));
        // Bea blocks one more service: the rules channel moves the counter and the count follows.
        s.bea.insert(QStringLiteral("blocked_services"),
                     Json{{"user_id", s.bea.userId.toStdString()}, {"service_id", "netflix"}, {"service_name", "Netflix"}, {"is_active", true}});
        QVERIFY(waitUntil([&] { return vm.partnerSummaries().value(QUuid(s.watchesBea)).activeServiceCount == 3; }));

        // A failed read of the partnerships keeps the summaries.
        refreshed.clear();
        m_standIn->failNext("GET", QStringLiteral("/rest/v1/partnerships"));
        home.realtime->setPartnerDevices(home.realtime->partnerDevices());
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(vm.partnerSummaries().size(), 2);

        // Someone watched since the load has no devices in the realtime service: no summary says
        // they are unprotected until a load has read them.
        const TestPerson dan = m_standIn->signUp(QStringLiteral("Dan"));
        DashboardScenario::addDevice(dan, "Dan's Mac", "macos", true, s.now, s.ago(86400));
        m_standIn->link(s.olivia, dan);
        refreshed.clear();
        home.realtime->setPartnerDevices(home.realtime->partnerDevices());
        QVERIFY(refreshed.wait(5000));
        QCOMPARE(vm.partnerSummaries().size(), 2);
        QCoro::waitFor(vm.loadData());
        QCOMPARE(vm.partnerSummaries().size(), 3);
        QCOMPARE(vm.monitoringDisplays().size(), 3);
        QVERIFY(vm.partnerSummaries().value(vm.monitoringDisplays().last().partnership.id).isProtected);
    }

    void oneBusyPartnerDoesNotHideAnothersProtection()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Pat"));
        const TestPerson busy = m_standIn->signUp(QStringLiteral("Quinn"));
        const TestPerson quiet = m_standIn->signUp(QStringLiteral("Rae"));
        m_standIn->link(me, busy);
        m_standIn->link(me, quiet);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QString busyMac = DashboardScenario::addDevice(busy, "Quinn's Mac", "macos", true, now, now.addDays(-30));
        const QString quietMac = DashboardScenario::addDevice(quiet, "Rae's Mac", "macos", true, now, now.addDays(-30));
        DashboardScenario::addAlert(quiet, "tunnel_enabled", now.addDays(-10), quietMac);
        Json flaps = Json::array();
        for (int i = 0; i < 25; ++i)
            flaps.push_back({{"user_id", busy.userId.toStdString()}, {"device_id", busyMac.toStdString()},
                             {"alert_type", i % 2 ? "tunnel_disabled" : "tunnel_enabled"},
                             {"created_at", timestampText(now.addSecs(-60 * (i + 1))).toStdString()}});
        busy.insert(QStringLiteral("alerts"), flaps);

        Home home(me.client.get(), me.defaults.get(), [] { return CalendarContext::current(); });
        QCoro::waitFor(home->loadData());
        QCOMPARE(home->monitoringDisplays().size(), 2);
        const PartnerSummary rae = home->partnerSummaries().value(home->monitoringDisplays().last().partnership.id);
        QVERIFY(rae.isProtected);
        QCOMPARE(rae.protectionSince, std::optional(*parseTimestamp(timestampText(now.addDays(-10)))));
        const PartnerSummary quinn = home->partnerSummaries().value(home->monitoringDisplays().first().partnership.id);
        QCOMPARE(quinn.protectionSince, std::optional(*parseTimestamp(timestampText(now.addSecs(-60)))));
    }

    void aSignOutLeavesNothingForTheNextUser()
    {
        const DashboardScenario s(*m_standIn, testNow);
        const TestPerson sam = m_standIn->signUp(QStringLiteral("Sam Next"));
        DashboardScenario::addDevice(sam, "Sam's Mac", "macos", false, s.ago(60), s.ago(86400));

        // One machine: its own client and shared settings, signed in as Olivia.
        BackendClient machine(m_standIn->process().backendURL(), m_standIn->process().anonKey(),
                              QStringLiteral("dashboard-machine-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
        auto signIn = [&](const TestPerson& person) {
            const auto session = QCoro::waitFor(person.client->auth().session());
            QVERIFY(session.ok());
            QVERIFY(QCoro::waitFor(machine.auth().setSession(session.value->accessToken, session.value->refreshToken)).ok());
        };
        QTemporaryDir dir;
        SharedDefaults defaults(dir.filePath(QStringLiteral("shared.plist")));
        MacAuthService auth(MacAuthService::Services{});
        Home home(&machine, &defaults, [&s] { return s.calendar(); }, &auth);
        MacDashboardViewModel& vm = *home;

        signIn(s.olivia);
        defaults.setString(QStringLiteral("user_id"), s.olivia.userId);
        QCoro::waitFor(vm.loadData());
        QCOMPARE(vm.devices().size(), 2);
        QVERIFY(waitUntil([&] { return vm.alertChannel() != nullptr; }));
        QVERIFY(waitUntil([&] { return vm.alertChannel()->state() == RealtimeChannel::State::Joined; }));

        // A load of hers is still under way when she signs out.
        auto late = vm.loadData();
        emit auth.signedOut();
        defaults.remove(QStringLiteral("user_id"));
        auto nothingOf = [&] {
            QVERIFY(vm.devices().isEmpty());
            QVERIFY(vm.alerts().isEmpty());
            QVERIFY(vm.partnerAlerts().isEmpty());
            QVERIFY(vm.partnerships().isEmpty());
            QVERIFY(vm.monitoringDisplays().isEmpty());
            QVERIFY(vm.partnerSummaries().isEmpty());
            QVERIFY(vm.alertRecipients().isEmpty());
            QVERIFY(vm.alertNoteCounts().isEmpty());
            QVERIFY(vm.watchedNames().displayNames.isEmpty());
            QVERIFY(vm.partnerDevicesCache().isEmpty());
            QVERIFY(vm.monthDisconnectDays().empty());
            QCOMPARE(vm.protectionSince(), std::nullopt);
            QVERIFY(!vm.hasBlocklistRules());
            QCOMPARE(vm.partnerCards()->count(), 0);
            QVERIFY(vm.sentFeedValue().isEmpty() && vm.receivedFeedValue().isEmpty());
        };
        nothingOf();
        QVERIFY(vm.isLoadingCore() && vm.isLoadingPartners());
        QVERIFY(!vm.alertChannel());
        // Her channel is left.
        QVERIFY(waitUntil([&] { return machine.realtime().channels().isEmpty(); }));
        QCoro::waitFor(std::move(late));
        nothingOf();

        // Sam signs in on the same machine: only his data, and her new alerts reach nobody.
        signIn(sam);
        defaults.setString(QStringLiteral("user_id"), sam.userId);
        QCoro::waitFor(vm.loadData());
        QCOMPARE(deviceNames(vm.devices()), QStringList{"Sam's Mac"});
        QVERIFY(vm.alerts().isEmpty());
        QVERIFY(vm.monitoringDisplays().isEmpty() && vm.partnerSummaries().isEmpty());
        QVERIFY(waitUntil([&] { return vm.alertChannel() && vm.alertChannel()->state() == RealtimeChannel::State::Joined; }));
        QSignalSpy handled(&vm, &MacDashboardViewModel::liveAlertHandled);
        DashboardScenario::addAlert(s.olivia, "domain_blocked", s.now, s.workMac);
        QVERIFY(!handled.wait(800));
        QVERIFY(vm.alerts().isEmpty());
    }
};

QTEST_MAIN(DashboardViewModelTest)
#include "tst_dashboardviewmodel.moc"
