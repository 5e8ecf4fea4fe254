// The partners view model against the running stand-in: adding a partner by code, the loads in
// both roles, the summaries, realtime changes reaching the summaries after the debounce, the
// invite code and the appearance load.
#include <StandInPeople.h>

#include <Models/InviteCode.h>
#include <Partners/PartnersViewModel.h>
#include <RealtimeService.h>

#include <QAbstractItemModelTester>
#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

using namespace quelmo;
using namespace std::chrono_literals;

namespace {

QStringList otherNames(const PartnersViewModel& vm)
{
    QStringList names;
    for (const PartnershipDisplay& d : vm.partnerships())
        names << d.partnerName() + (d.currentUserRole == PartnershipDisplay::Role::Partner ? QStringLiteral(" (watched)")
                                                                                           : QStringLiteral(" (watching)"));
    return names;
}

} // namespace

class PartnersViewModelTest : public StandInPeopleTestCase {
    Q_OBJECT

    // A view model of `person`, over a realtime service of their own.
    struct Screen {
        std::unique_ptr<RealtimeService> realtime;
        std::unique_ptr<PartnersViewModel> viewModel;
    };
    Screen screenOf(const TestPerson& person)
    {
        Screen screen;
        screen.realtime = std::make_unique<RealtimeService>(RealtimeService::Services{person.client.get()});
        screen.viewModel = std::make_unique<PartnersViewModel>(
            PartnersViewModel::Services{person.client.get(), person.defaults.get(), screen.realtime.get()});
        return screen;
    }

private slots:
    void addingAPartnerByCode()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson friendly = m_standIn->signUp(QStringLiteral("Friend Person"));
        Screen screen = screenOf(me);
        PartnersViewModel& vm = *screen.viewModel;
        QString unknown = QStringLiteral("222222");
        if (unknown == friendly.code || unknown == me.code)
            unknown = QStringLiteral("333333");

        struct Case {
            const char* what;
            QString code;
            bool added;
            QString message;
        };
        const QString ownLower = QStringLiteral("  ") + me.code.toLower() + QStringLiteral("\t");
        for (const Case& c : {
                 Case{"too short", QStringLiteral("ABC"), false, malformedInviteCodeMessage()},
                 Case{"outside the alphabet", QStringLiteral("ABCD10"), false, malformedInviteCodeMessage()},
                 Case{"with a line break", friendly.code + QStringLiteral("\n"), false, malformedInviteCodeMessage()},
                 Case{"own code, any case and blanks", ownLower, false, QStringLiteral("You can't add yourself.")},
                 Case{"nobody's code", unknown, false, QStringLiteral("Invalid code.")},
                 Case{"a friend's code in lower case", QStringLiteral(" ") + friendly.code.toLower(), true, QString()},
                 Case{"the same friend again", friendly.code, false, QStringLiteral("Partnership already exists.")},
             }) {
            const bool added = QCoro::waitFor(vm.addPartner(c.code));
            QCOMPARE(added, c.added);
            if (c.added) {
                // An earlier failure is cleared; the list holds the partnership at once, and its
                // summary (the stats line) with it.
                QCOMPARE(vm.inviteError(), QString());
                QCOMPARE(vm.errorMessage(), QString());
                QCOMPARE(otherNames(vm), QStringList{"Friend Person (watched)"});
                QCOMPARE(vm.partnerSummaries().size(), 1);
                QVERIFY(vm.partnerSummaries().contains(vm.partnerships().first().partnership.id));
            } else {
                // The refusal is the sheet's to show, never the list page's.
                QVERIFY2(vm.inviteError() == c.message, c.what);
                QCOMPARE(vm.errorMessage(), QString());
            }
        }

        // Without a signed-in user nothing is asked.
        me.defaults->remove(QStringLiteral("user_id"));
        QVERIFY(!QCoro::waitFor(vm.addPartner(friendly.code)));
        QCOMPARE(vm.inviteError(), QStringLiteral("Not signed in."));
    }

    // Two people of the same name are told apart by a screen reader; one alone keeps its name.
    void samePartnerNamesAreToldApart()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson first = m_standIn->signUp(QStringLiteral("Maya Chen"));
        const TestPerson second = m_standIn->signUp(QStringLiteral("Maya Chen"));
        const TestPerson other = m_standIn->signUp(QStringLiteral("Theo Park"));
        m_standIn->link(me, first);
        m_standIn->link(me, second);
        m_standIn->link(me, other);
        Screen screen = screenOf(me);
        PartnersViewModel& vm = *screen.viewModel;
        QCoro::waitFor(vm.loadPartnerships());
        QStringList spoken;
        const int role = vm.monitored()->roleNames().key("spokenName");
        for (int i = 0; i < vm.monitored()->rowCount(); ++i)
            spoken << vm.monitored()->index(i).data(role).toString();
        spoken.sort();
        QCOMPARE(spoken, (QStringList{"Maya Chen, 1 of 2", "Maya Chen, 2 of 2", "Theo Park"}));
    }

    void partnershipsLoadInBothRoles()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Ann Watched"));
        const TestPerson watcher = m_standIn->signUp(QStringLiteral("Bob Watcher"), QStringLiteral("bob@example.com"));
        m_standIn->link(me, watched);
        m_standIn->link(watcher, me);
        Screen screen = screenOf(me);
        PartnersViewModel& vm = *screen.viewModel;
        QAbstractItemModelTester monitoredTester(vm.monitored());
        QAbstractItemModelTester monitorsYouTester(vm.monitorsYou());

        QSignalSpy loading(&vm, &PartnersViewModel::isLoadingChanged);
        QCoro::waitFor(vm.loadPartnerships());
        QCOMPARE(loading.count(), 2);
        QVERIFY(!vm.isLoading());
        // The people who watch the user come first.
        QCOMPARE(otherNames(vm), (QStringList{"Bob Watcher (watching)", "Ann Watched (watched)"}));
        QCOMPARE(vm.monitored()->count(), 1);
        QCOMPARE(vm.monitorsYou()->count(), 1);
        const QModelIndex row = vm.monitorsYou()->index(0);
        QCOMPARE(row.data(vm.monitorsYou()->roleNames().key("initials")).toString(), QStringLiteral("BW"));
        QCOMPARE(row.data(vm.monitorsYou()->roleNames().key("role")).toString(), QStringLiteral("protected"));

        // A failing load keeps the list and says why; the next good one clears the text.
        m_standIn->failNext("GET", QStringLiteral("/rest/v1/partnerships"));
        QCoro::waitFor(vm.loadPartnerships());
        QVERIFY(vm.errorMessage().contains(QLatin1String("Service unavailable")));
        QVERIFY(!vm.isLoading());
        QCOMPARE(vm.partnerships().size(), 2);
        QCoro::waitFor(vm.loadPartnerships());
        QCOMPARE(vm.errorMessage(), QString());

        // Without a signed-in user (or with a user id that is not one) nothing happens.
        for (const QString& stored : {QString(), QStringLiteral("not-a-uuid")}) {
            Screen other = screenOf(me);
            if (stored.isEmpty())
                me.defaults->remove(QStringLiteral("user_id"));
            else
                me.defaults->setString(QStringLiteral("user_id"), stored);
            QSignalSpy untouched(other.viewModel.get(), &PartnersViewModel::isLoadingChanged);
            QCoro::waitFor(other.viewModel->loadPartnerships());
            QCOMPARE(untouched.count(), 0);
            QVERIFY(other.viewModel->partnerships().isEmpty());
        }
    }

    void summariesOfWatchedPeople()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Watched"));
        const TestPerson idle = m_standIn->signUp(QStringLiteral("No devices"));
        const TestPerson watcher = m_standIn->signUp(QStringLiteral("Watcher"));
        m_standIn->link(me, watched);
        m_standIn->link(me, idle);
        m_standIn->link(watcher, me);

        const QDateTime now = QDateTime::currentDateTimeUtc();
        // Connection beats recency: the connected Mac seen an hour ago decides.
        watched.addDevice(QStringLiteral("Connected"), true, now.addSecs(-3600));
        watched.addDevice(QStringLiteral("Disconnected"), false, now.addSecs(-60));
        const std::string user = watched.userId.toStdString();
        watched.insert(QStringLiteral("alerts"), Json::array({
            {{"user_id", user}, {"alert_type", "tunnel_disabled"}, {"created_at", timestampText(now.addDays(-2)).toStdString()}},
            {{"user_id", user}, {"alert_type", "tunnel_enabled"}, {"created_at", timestampText(now.addDays(-1)).toStdString()}},
            {{"user_id", user}, {"alert_type", "domain_blocked"}, {"created_at", timestampText(now).toStdString()}},
        }));
        watched.insert(QStringLiteral("custom_rules"), Json::array({
            {{"user_id", user}, {"domain", "a.example"}},
            {{"user_id", user}, {"domain", "b.example"}, {"schedule", {{"type", "always"}}}},
            {{"user_id", user}, {"domain", "c.example"}, {"is_active", false}},
        }));
        watched.insert(QStringLiteral("blocked_services"), Json::array({
            {{"user_id", user}, {"service_id", "reddit"}, {"service_name", "Reddit"}},
        }));

        Screen screen = screenOf(me);
        PartnersViewModel& vm = *screen.viewModel;
        QCoro::waitFor(vm.loadPartnerships());
        QCoro::waitFor(vm.loadSummaries());
        QCOMPARE(vm.partnerSummaries().size(), 2); // the watcher gets none
        const PartnershipDisplay watchedDisplay = vm.partnerships().at(1);
        QCOMPARE(watchedDisplay.otherUser.displayName, QStringLiteral("Watched"));
        const PartnerSummary s = vm.partnerSummaries().value(watchedDisplay.partnership.id);
        QVERIFY(s.isProtected);
        QCOMPARE(s.lastSeen->toSecsSinceEpoch(), now.addSecs(-3600).toSecsSinceEpoch());
        QCOMPARE(s.protectionSince->toSecsSinceEpoch(), now.addDays(-1).toSecsSinceEpoch());
        QCOMPARE(s.activeRuleCount, 2);
        QCOMPARE(s.activeServiceCount, 1);
        QVERIFY(s.notificationsEnabled);
        // Keyed by partnership, never by person.
        QVERIFY(!vm.partnerSummaries().contains(watchedDisplay.partnership.protectedId));
        const PartnerSummary none = vm.partnerSummaries().value(vm.partnerships().at(2).partnership.id);
        QVERIFY(!none.isProtected && !none.lastSeen && !none.notificationsEnabled);

        // One failing query changes nothing, not even the counts.
        watched.insert(QStringLiteral("custom_rules"), Json{{"user_id", user}, {"domain", "d.example"}});
        m_standIn->failNext("GET", QStringLiteral("/rest/v1/devices"));
        QCoro::waitFor(vm.loadSummaries());
        QCOMPARE(vm.partnerSummaries().value(watchedDisplay.partnership.id).activeRuleCount, 2);
        QCoro::waitFor(vm.loadSummaries());
        QCOMPARE(vm.partnerSummaries().value(watchedDisplay.partnership.id).activeRuleCount, 3);
    }

    void realtimeChangesReachTheSummariesAfterTheDebounce()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Watched"));
        m_standIn->link(me, watched);
        const QString deviceId = textOf(watched.addDevice(QStringLiteral("Mac"), true), "id");

        Screen screen = screenOf(me);
        PartnersViewModel& vm = *screen.viewModel;
        RealtimeService& realtime = *screen.realtime;
        constexpr auto debounce = 300ms;
        vm.setRefreshDelay(debounce);
        // As the dashboard does: seed the devices, open the channels.
        QCoro::waitFor(realtime.subscribeToPartnerActivity({deviceId}));
        QCoro::waitFor(realtime.subscribeToPartnerRules({watched.userId}));
        QCoro::waitFor(vm.loadPartnerships());
        const QUuid partnershipId = vm.partnerships().first().partnership.id;
        auto summary = [&] { return vm.partnerSummaries().value(partnershipId); };

        // A device update of someone without a summary yet creates none; the debounced load does.
        vm.observeRealtime();
        QVERIFY(vm.partnerSummaries().isEmpty());
        QVERIFY(waitUntil([&] { return vm.partnerSummaries().contains(partnershipId); }));
        QVERIFY(summary().isProtected);

        // A device change shows at once in the protection state ...
        watched.update(QStringLiteral("devices"), deviceId, Json{{"tunnel_connected", false}});
        QVERIFY(waitUntil([&] { return !summary().isProtected; }));
        // ... a rules change after the pause, with a full load.
        QElapsedTimer sinceChange;
        watched.insert(QStringLiteral("custom_rules"), Json{{"user_id", watched.userId.toStdString()}, {"domain", "x.example"}});
        sinceChange.start();
        QVERIFY(waitUntil([&] { return summary().activeRuleCount == 1; }));
        const qint64 elapsed = sinceChange.elapsed();
        QVERIFY2(elapsed >= debounce.count(), qPrintable(QString::number(elapsed)));
        qInfo("a rules change reached the summaries after %lld ms (pause %lld ms)", elapsed, qint64(debounce.count()));

        // With nobody watched, observing again keeps what was followed.
        Screen lonely = screenOf(m_standIn->signUp(QStringLiteral("Nobody")));
        lonely.viewModel->observeRealtime();
        QVERIFY(lonely.viewModel->partnerSummaries().isEmpty());
    }

    void inviteCodeAndAppearanceLoad()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Watched"));
        m_standIn->link(me, watched);
        Screen screen = screenOf(me);
        PartnersViewModel& vm = *screen.viewModel;

        QCoro::waitFor(vm.appearanceLoad());
        QCOMPARE(vm.accountabilityCode(), me.code);
        QCOMPARE(vm.partnerships().size(), 1);
        QCOMPARE(vm.partnerSummaries().size(), 1);
        QVERIFY(vm.sharing()->sharingLoaded());

        // A code load that fails keeps the code shown.
        m_standIn->failNext("GET", QStringLiteral("/rest/v1/users"));
        QCoro::waitFor(vm.loadAccountabilityCode());
        QCOMPARE(vm.accountabilityCode(), me.code);

        // Routes: back from a partner's page to the partnership it was opened from, else the list.
        const QString id = uuidText(vm.partnerships().first().partnership.id);
        QCOMPARE(vm.pageAfterPartnerPage(id).value(QStringLiteral("page")).toString(), QStringLiteral("dashboard"));
        QCOMPARE(vm.pageAfterPartnerPage(id).value(QStringLiteral("partnership")).toMap().value(QStringLiteral("name")).toString(),
                 QStringLiteral("Watched"));
        QCOMPARE(vm.pageAfterPartnerPage(uuidText(QUuid::createUuid())).value(QStringLiteral("page")).toString(),
                 QStringLiteral("list"));

        // Leaving the page stops a running appearance load between its steps.
        Screen left = screenOf(me);
        left.viewModel->appear();
        left.viewModel->leave();
        QVERIFY(waitUntil([&] { return !left.viewModel->isLoading(); }));
        QTest::qWait(300);
        QVERIFY(left.viewModel->accountabilityCode().isEmpty());
        QVERIFY(!left.viewModel->sharing()->sharingLoaded());
    }

    // Which screen an alert opens goes by the user id of its alert, never by the name shown: a
    // partner whose first name is You opens as a partner.
    void alertsOpenByWhoseTheyAre()
    {
        const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
        const TestPerson you = m_standIn->signUp(QStringLiteral("You"));
        Screen screen = screenOf(me);
        struct Case {
            const char* what;
            QString actorName;
            QString userId;
            QString page;
        };
        for (const Case& c : {
                 Case{"the user's own", QStringLiteral("You"), me.userId, QStringLiteral("alertDetail")},
                 Case{"the user's own, id in lower case", QStringLiteral("You"), me.userId.toLower(), QStringLiteral("alertDetail")},
                 Case{"a partner called You", QStringLiteral("You"), you.userId, QStringLiteral("alertConversation")},
                 Case{"a partner called Ann", QStringLiteral("Ann"), you.userId, QStringLiteral("alertConversation")},
                 Case{"no owner", QStringLiteral("You"), QString(), QStringLiteral("alertConversation")},
             }) {
            const QVariantMap item{{QStringLiteral("actorName"), c.actorName},
                                   {QStringLiteral("alert"), QVariantMap{{QStringLiteral("userId"), c.userId}}}};
            QVERIFY2(screen.viewModel->alertPage(item) == c.page, c.what);
        }
    }

    // Adds that overlap (a sheet cancelled while its add runs, then opened and submitted again)
    // each end with their own number and their own outcome, whichever answer comes first.
    void eachSubmissionHearsItsOwnOutcome()
    {
        struct Case {
            const char* what;
            bool failOneLookup; // the first code lookup to reach the backend fails
            bool firstKnown;    // the first code is a person's, else nobody's
        };
        for (const Case& c : {
                 Case{"one of two lookups fails", true, true},
                 Case{"a code of nobody, then a person's", false, false},
             }) {
            const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
            const TestPerson first = m_standIn->signUp(QStringLiteral("First"));
            const TestPerson second = m_standIn->signUp(QStringLiteral("Second"));
            Screen screen = screenOf(me);
            PartnersViewModel& vm = *screen.viewModel;
            QSignalSpy finished(&vm, &PartnersViewModel::addPartnerFinished);
            if (c.failOneLookup)
                m_standIn->failNext("GET", QStringLiteral("/rest/v1/users"));
            QString firstCode = first.code;
            if (!c.firstKnown)
                firstCode = first.code == QLatin1String("222222") ? QStringLiteral("333333") : QStringLiteral("222222");
            const int firstSubmission = vm.submitInviteCode(firstCode);
            const int secondSubmission = vm.submitInviteCode(second.code);
            QVERIFY2(firstSubmission != secondSubmission, c.what);
            QVERIFY(waitUntil([&] { return finished.count() == 2; }));

            // What each number says is what the backend holds for that code.
            QCoro::waitFor(vm.loadPartnerships());
            const QStringList listed = otherNames(vm);
            QMap<int, bool> added;
            for (const QList<QVariant>& signal : std::as_const(finished))
                added.insert(signal.at(0).toInt(), signal.at(1).toBool());
            QCOMPARE(added.keys(), (QList<int>{firstSubmission, secondSubmission}));
            QVERIFY2(added.value(firstSubmission) == listed.contains(QStringLiteral("First (watched)")), c.what);
            QVERIFY2(added.value(secondSubmission) == listed.contains(QStringLiteral("Second (watched)")), c.what);
            // Exactly one of the two was refused.
            QVERIFY2(added.value(firstSubmission) != added.value(secondSubmission), c.what);
            if (!c.failOneLookup)
                QVERIFY(added.value(secondSubmission));
        }
    }

    // Sharing switches whose read failed say so and take no change; the refresh button and the
    // next appearance of the list read them again.
    void stuckSharingSwitchesAreReadAgain()
    {
        struct Case {
            const char* what;
            std::function<QCoro::Task<>(PartnersViewModel&)> retry;
        };
        for (const Case& c : {
                 Case{"the refresh button", [](PartnersViewModel& vm) { return vm.reloadAll(); }},
                 Case{"the next appearance", [](PartnersViewModel& vm) { return vm.appearanceLoad(); }},
             }) {
            const TestPerson me = m_standIn->signUp(QStringLiteral("Me"));
            QVERIFY(QCoro::waitFor(me.client->from(QStringLiteral("notification_preferences"))
                                       .upsert(Json{{"user_id", me.userId.toStdString()},
                                                    {"share_protection_alerts", false},
                                                    {"share_blocklist_changes", true}},
                                               QStringLiteral("user_id"))
                                       .execute())
                        .ok());
            Screen screen = screenOf(me);
            PartnersViewModel& vm = *screen.viewModel;
            SharingPreferences& sharing = *vm.sharing();
            m_standIn->failNext("GET", QStringLiteral("/rest/v1/notification_preferences"));
            QCoro::waitFor(vm.appearanceLoad());
            QVERIFY2(sharing.sharingLoaded() && !sharing.canEdit(), c.what);
            QVERIFY(sharing.errorMessage().startsWith(QLatin1String("Your sharing choices couldn't be loaded: ")));

            QCoro::waitFor(c.retry(vm));
            QVERIFY2(sharing.canEdit(), c.what);
            QCOMPARE(sharing.errorMessage(), QString());
            QVERIFY(!sharing.shareProtectionAlerts() && sharing.shareBlocklistChanges());
        }
    }
};

QTEST_MAIN(PartnersViewModelTest)
#include "tst_partnersviewmodel.moc"
