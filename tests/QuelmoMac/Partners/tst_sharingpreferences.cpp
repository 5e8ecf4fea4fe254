// The sharing switches of the partners screen against the running stand-in: what a load shows,
// what a save writes (the other pair carried over), the pause before it, and what the user sees
// when a read or a write fails.
#include <StandInPeople.h>

#include <Models/NotificationPreferences.h>
#include <Partners/SharingPreferences.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

using namespace quelmo;
using namespace std::chrono_literals;

class SharingPreferencesTest : public StandInPeopleTestCase {
    Q_OBJECT

    std::unique_ptr<SharingPreferences> sharingOf(const TestPerson& person)
    {
        // Built on the person's own client and defaults, so the object under test reads that
        // person's user id and acts with that person's session.
        auto sharing = std::make_unique<SharingPreferences>(
            SharingPreferences::Services{person.client.get(), person.defaults.get()});
        // A 100 ms pause keeps the tests quick while leaving room for several changes to fall
        // inside one pause, as the 30 ms gap in aBurstOfChangesIsOneSave needs.
        sharing->setSaveDelay(100ms);
        return sharing;
    }

    // Reads the row straight from the backend, not through the object under test; an empty result
    // means no row, and a failed read ends the program because every later comparison would be
    // meaningless.
    static std::optional<NotificationPreferences> stored(const TestPerson& person)
    {
        const PreferencesResult read = QCoro::waitFor(readNotificationPreferences(*person.client, person.userId));
        if (!read.ok())
            qFatal("reading the row failed: %s", qPrintable(read.error));
        return read.row;
    }

    // Same order as Case::row and Case::saved, so a mismatch prints all four switches.
    static QList<bool> switchesOf(const NotificationPreferences& row)
    {
        return {row.protectionAlerts, row.blocklistChanges, row.shareProtectionAlerts, row.shareBlocklistChanges};
    }

    // Writes the row directly with an upsert keyed on user_id, so calling it again replaces the
    // person's row instead of adding a second one.
    static void storeRow(const TestPerson& person, bool protection, bool blocklist, bool shareProtection, bool shareBlocklist)
    {
        const PrefsUpsert body{person.userId, protection, blocklist, shareProtection, shareBlocklist};
        QVERIFY(QCoro::waitFor(person.client->from(QStringLiteral("notification_preferences"))
                                   .upsert(body.encode(), QStringLiteral("user_id"))
                                   .execute())
                    .ok());
    }

private slots:
    void savesCarryTheOtherPairOver()
    {
        struct Case {
            const char* what;
            QList<bool> row;   // protection, blocklist, share protection, share blocklist; empty: no row
            QList<bool> shown; // the switches after the load
            QList<bool> saved; // the row after "Protection Status" is switched off
        };
        // Second case traced: the stored row false,true,true,false loads as shared switches
        // true,false; turning shared protection off then writes false,true,false,false, so the
        // row's own protection, blocklist and shared-blocklist values are kept.
        for (const Case& c : {
                 Case{"no row yet", {}, {true, true}, {true, true, false, true}},
                 Case{"a row with its own choices", {false, true, true, false}, {true, false}, {false, true, false, false}},
             }) {
            const TestPerson person = m_standIn->signUp(QStringLiteral("Sharer"));
            // An empty row list writes nothing, so the load meets no row and shows the defaults.
            if (!c.row.isEmpty())
                storeRow(person, c.row[0], c.row[1], c.row[2], c.row[3]);
            auto sharing = sharingOf(person);
            QCoro::waitFor(sharing->loadSharingPrefs());
            // A save only starts after a good load leaves the switches editable; QVERIFY2 names
            // the failing case.
            QVERIFY2(sharing->sharingLoaded() && sharing->canEdit(), c.what);
            QCOMPARE(QList<bool>({sharing->shareProtectionAlerts(), sharing->shareBlocklistChanges()}), c.shown);

            // The spy is attached before the change so a quick saveFinished is not missed.
            QSignalSpy saves(sharing.get(), &SharingPreferences::saveFinished);
            sharing->setShareProtectionAlerts(false);
            // Waits through the 100 ms pause and the write, up to QSignalSpy's default timeout.
            QVERIFY(saves.wait());
            const auto row = stored(person);
            QVERIFY2(row, c.what);
            QCOMPARE(switchesOf(*row), c.saved);
            QCOMPARE(sharing->errorMessage(), QString());
        }
    }

    void aBurstOfChangesIsOneSave()
    {
        const TestPerson person = m_standIn->signUp(QStringLiteral("Sharer"));
        auto sharing = sharingOf(person);
        QCoro::waitFor(sharing->loadSharingPrefs());
        QSignalSpy saves(sharing.get(), &SharingPreferences::saveFinished);
        sharing->setShareBlocklistChanges(false);
        // 30 ms is well inside the 100 ms pause begun by the first change.
        QTest::qWait(30);
        sharing->setShareProtectionAlerts(false);
        sharing->setShareProtectionAlerts(true); // a change and its reversal still save once
        QVERIFY(saves.wait());
        // 300 ms is three pauses long, enough for a second save to have fired had the burst been
        // split.
        QTest::qWait(300);
        QCOMPARE(saves.count(), 1);
        QCOMPARE(stored(person)->shareBlocklistChanges, false);
        QCOMPARE(stored(person)->shareProtectionAlerts, true);
    }

    void failuresNeverOverwriteAndAreTold()
    {
        const TestPerson person = m_standIn->signUp(QStringLiteral("Sharer"));
        // Shared protection off, shared blocklist on; each pass of the loop below puts this row
        // back.
        storeRow(person, false, false, false, true);
        const QString path = QStringLiteral("/rest/v1/notification_preferences");

        // A failed load: the switches stay disabled and say why; changes are not saved.
        auto failedLoad = sharingOf(person);
        m_standIn->failNext("GET", path);
        QCoro::waitFor(failedLoad->loadSharingPrefs());
        // sharingLoaded is true even after a failed load; only canEdit tells a failed load from a
        // good one.
        QVERIFY(failedLoad->sharingLoaded());
        QVERIFY(!failedLoad->canEdit());
        QVERIFY(failedLoad->errorMessage().startsWith(QLatin1String("Your sharing choices couldn't be loaded: ")));
        QSignalSpy noSave(failedLoad.get(), &SharingPreferences::saveFinished);
        failedLoad->setShareBlocklistChanges(false);
        // 250 ms is over twice the pause, so any save would have finished by now.
        QTest::qWait(250);
        QCOMPARE(noSave.count(), 0);
        // Shown again, a good load enables them.
        QCoro::waitFor(failedLoad->loadSharingPrefs());
        QVERIFY(failedLoad->canEdit());
        QCOMPARE(failedLoad->errorMessage(), QString());
        // The switches follow the row, not the blocklist change made while the load had failed.
        QVERIFY(!failedLoad->shareProtectionAlerts() && failedLoad->shareBlocklistChanges());

        // The read before a save fails: nothing is written, the switch returns and says why.
        // A failed upsert does the same.
        for (const QByteArray& method : {QByteArray("GET"), QByteArray("POST")}) {
            auto sharing = sharingOf(person);
            QCoro::waitFor(sharing->loadSharingPrefs());
            QSignalSpy saves(sharing.get(), &SharingPreferences::saveFinished);
            // Armed after the load, so the load succeeds and only the save meets the failure.
            m_standIn->failNext(method, path);
            sharing->setShareProtectionAlerts(true);
            QVERIFY(saves.wait());
            // The switch goes back to false, its value before the refused change.
            QVERIFY2(!sharing->shareProtectionAlerts(), method.constData());
            QVERIFY(sharing->errorMessage().startsWith(QLatin1String("Your sharing choice wasn't saved: ")));
            const auto row = stored(person);
            QCOMPARE(switchesOf(*row), QList<bool>({false, false, false, true}));
            // The next change saves again and clears the text.
            sharing->setShareBlocklistChanges(false);
            QVERIFY(saves.wait());
            QCOMPARE(sharing->errorMessage(), QString());
            QCOMPARE(stored(person)->shareBlocklistChanges, false);
            // Restores the row so the next method starts from the same state.
            storeRow(person, false, false, false, true);
        }
    }

    // A load that ends after the user changed a switch (the list page shown again, the refresh
    // button) neither snaps the switch back nor drops its save.
    void aLoadNeverUndoesTheUsersChange()
    {
        // Where the change stands when a load ends: its read still running, the save's pause still
        // running, or the save request already sent.
        enum class When { DuringTheLoad, WaitingForItsPause, SaveOnItsWay };
        struct Case {
            const char* what;
            When when;
        };
        for (const Case& c : {
                 Case{"changed while the load runs", When::DuringTheLoad},
                 Case{"its save waits for the pause", When::WaitingForItsPause},
                 Case{"its save is on its way", When::SaveOnItsWay},
             }) {
            const TestPerson person = m_standIn->signUp(QStringLiteral("Sharer"));
            storeRow(person, true, true, true, true);
            auto sharing = sharingOf(person);
            QCoro::waitFor(sharing->loadSharingPrefs());
            // 0 ms lets the save start right after the change; 400 ms keeps the pause running
            // while the load runs.
            sharing->setSaveDelay(c.when == When::SaveOnItsWay ? 0ms : 400ms);
            QSignalSpy saves(sharing.get(), &SharingPreferences::saveFinished);

            if (c.when == When::DuringTheLoad) {
                // The load is kept unawaited so the change lands while its read is in flight.
                auto load = sharing->loadSharingPrefs();
                sharing->setShareProtectionAlerts(false);
                QCoro::waitFor(std::move(load));
            } else {
                sharing->setShareProtectionAlerts(false);
                if (c.when == When::SaveOnItsWay)
                    QTest::qWait(1); // the pause ends and the save starts
                QCoro::waitFor(sharing->loadSharingPrefs());
            }
            QVERIFY2(!sharing->shareProtectionAlerts(), c.what);
            QVERIFY(sharing->canEdit());
            // The save may already have finished while the load ran, or may still be to come.
            QVERIFY(saves.count() == 1 || saves.wait());
            QCOMPARE(sharing->errorMessage(), QString());
            QVERIFY2(!sharing->shareProtectionAlerts(), c.what);
            // The stored all-true row with only shared protection turned off.
            QCOMPARE(switchesOf(*stored(person)), QList<bool>({true, true, false, true}));
            // Once saved, a load follows the row again.
            QCoro::waitFor(sharing->loadSharingPrefs());
            QVERIFY(!sharing->shareProtectionAlerts() && sharing->shareBlocklistChanges());
        }
    }

    void withoutASignedInUserNothingIsAsked()
    {
        const TestPerson person = m_standIn->signUp(QStringLiteral("Sharer"));
        // With no user id in the store there is nobody to read or write for.
        person.defaults->remove(QStringLiteral("user_id"));
        auto sharing = sharingOf(person);
        QCoro::waitFor(sharing->loadSharingPrefs());
        QVERIFY(sharing->sharingLoaded() && sharing->canEdit());
        // Without a user the load shows both switches on and editable.
        QVERIFY(sharing->shareProtectionAlerts() && sharing->shareBlocklistChanges());
        QSignalSpy saves(sharing.get(), &SharingPreferences::saveFinished);
        sharing->setShareProtectionAlerts(false);
        QVERIFY(saves.wait());
        // stored still asks with the person's id, so an empty result shows the save wrote nothing.
        QVERIFY(!stored(person));
    }
};

// Generates main(), which runs each private slot as a test.
QTEST_MAIN(SharingPreferencesTest)
#include "tst_sharingpreferences.moc"
