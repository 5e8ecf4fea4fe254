// The realtime service against the stand-in's realtime server: which changes reach the published
// state, how operations order and replace channels, and that devices are kept per person.
#include <StandInPeople.h>

#include <RealtimeService.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

using namespace quelmo;

namespace {

// Maps each device to its name, with an empty string where deviceName is unset, so a list can be
// compared in order against a QStringList with QCOMPARE.
QStringList deviceNames(const QList<Device>& devices)
{
    QStringList names;
    for (const Device& d : devices)
        names << d.deviceName.value_or(QString());
    return names;
}

// Builds a device that exists only in memory: a fresh random id, owned by userId, with the given
// name. It is used to seed the service's list directly. QUuid::fromString gives a null id for text
// that is not a UUID.
Device localDevice(const QString& userId, const QString& name)
{
    Device d;
    d.id = QUuid::createUuid();
    d.userId = QUuid::fromString(userId);
    d.deviceName = name;
    return d;
}

} // namespace

// Each test signs people up through m_standIn and links a partner to the watched person. It then
// drives a RealtimeService built on the partner's client, changes rows as the watched person, and
// polls the service's published state with waitUntil, because the changes arrive asynchronously.
class RealtimeServiceTest : public StandInPeopleTestCase {
    Q_OBJECT

private slots:
    void watchedDevicesAndAlertsArriveLive()
    {
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Watched"));
        const TestPerson partner = m_standIn->signUp(QStringLiteral("Partner"));
        m_standIn->link(partner, watched);
        const Json listed = watched.addDevice(QStringLiteral("Listed Mac"), true);
        const Json unlisted = watched.addDevice(QStringLiteral("Other Mac"), true);
        const QString listedId = textOf(listed, "id");

        // The service holds only the partner's client, so every change below reaches it through
        // the partner's realtime connection.
        RealtimeService service({partner.client.get()});
        // The listed id in lower case still matches the upper-case id of the rows.
        QCoro::waitFor(service.subscribeToPartnerActivity({listedId.toLower()}));
        // One activity subscription opens exactly two channels, devices before alerts.
        QCOMPARE(service.channelNames(), (QStringList{"partner-devices", "partner-alerts"}));

        // An update of a listed device that the list does not hold yet is added...
        watched.update(QStringLiteral("devices"), listedId, Json{{"tunnel_connected", false}});
        // The list starts empty, so the first update of the listed device appends it, taking the
        // size from 0 to 1.
        QVERIFY(waitUntil([&] { return service.partnerDevices().size() == 1; }));
        QVERIFY(!service.partnerDevices().first().tunnelConnected);
        // ... one it holds is replaced in place; unlisted devices and inserts change nothing.
        const Device seeded = localDevice(watched.userId, QStringLiteral("Seeded"));
        // Replaces the whole list with a known order, Seeded and then the listed device decoded
        // from its insert reply, so the in-place replacement below can be checked by position.
        service.setPartnerDevices({seeded, Device::decode(listed)});
        // The unlisted update and the insert of New Mac are sent before the rename. By the time
        // the rename is seen, they have had their chance to arrive, and the final list must still
        // hold just the two seeded names.
        watched.update(QStringLiteral("devices"), textOf(unlisted, "id"), Json{{"tunnel_connected", false}});
        watched.addDevice(QStringLiteral("New Mac"), true);
        watched.update(QStringLiteral("devices"), listedId, Json{{"device_name", "Renamed Mac"}});
        QVERIFY(waitUntil([&] { return service.partnerDevices().last().deviceName == QStringLiteral("Renamed Mac"); }));
        QCOMPARE(deviceNames(service.partnerDevices()), (QStringList{"Seeded", "Renamed Mac"}));

        // Alerts of the listed device go first; without a device or of another one they don't.
        const std::string user = watched.userId.toStdString();
        // Four alerts in one insert. Only the first and fourth carry the listed device id, so
        // exactly two are kept. The later of them, domain_blocked, comes first: the newest alert
        // leads the list.
        watched.insert(QStringLiteral("alerts"), Json::array({
            {{"user_id", user}, {"alert_type", "tunnel_disabled"}, {"device_id", listedId.toStdString()}},
            {{"user_id", user}, {"alert_type", "tunnel_enabled"}},
            {{"user_id", user}, {"alert_type", "tunnel_enabled"}, {"device_id", textOf(unlisted, "id").toStdString()}},
            {{"user_id", user}, {"alert_type", "domain_blocked"}, {"device_id", listedId.toStdString()}},
        }));
        QVERIFY(waitUntil([&] { return service.recentAlerts().size() == 2; }));
        QCOMPARE(service.recentAlerts().first().alertType, QStringLiteral("domain_blocked"));

        // At most 50, the oldest dropping off.
        Json many = Json::array();
        // Fifty more alerts for the listed device, numbered n0 to n49 in message, so their order
        // can be read back.
        for (int i = 0; i < 50; ++i)
            many.push_back({{"user_id", user}, {"alert_type", "domain_toggled"}, {"device_id", listedId.toStdString()},
                            {"message", "n" + std::to_string(i)}});
        watched.insert(QStringLiteral("alerts"), many);
        // With 2 alerts already held and 50 new ones, the cap keeps 50. n49, the newest, is first
        // and n0 is last, and both earlier alerts have dropped off.
        QVERIFY(waitUntil([&] { return service.recentAlerts().first().message == QStringLiteral("n49"); }));
        QCOMPARE(service.recentAlerts().size(), 50);
        QCOMPARE(service.recentAlerts().last().message, QStringLiteral("n0"));
    }

    // Counts changes to custom_rules and blocked_services. The watched person's insert, update and
    // delete of a rule plus one service insert give 4. alsoWatched is linked to the partner but is
    // not in the subscription list, so its rule insert must not count.
    void blocklistChangesOfWatchedPeopleMoveTheCounter()
    {
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Watched"));
        const TestPerson alsoWatched = m_standIn->signUp(QStringLiteral("Not listed"));
        const TestPerson partner = m_standIn->signUp(QStringLiteral("Partner"));
        m_standIn->link(partner, watched);
        m_standIn->link(partner, alsoWatched);

        RealtimeService service({partner.client.get()});
        // The first subscription uses the lower-case id. The second, with the id as stored, must
        // replace it rather than add a second pair of channels.
        QCoro::waitFor(service.subscribeToPartnerRules({watched.userId.toLower()}));
        // A second rules subscription replaces the first: one change still counts once.
        QCoro::waitFor(service.subscribeToPartnerRules({watched.userId}));
        QCOMPARE(service.channelNames(), (QStringList{"partner-rules", "partner-services"}));
        // The spy is created after both subscriptions, so it counts only the changes made below.
        QSignalSpy moved(&service, &RealtimeService::partnerRulesVersionChanged);

        alsoWatched.insert(QStringLiteral("custom_rules"), Json{{"user_id", alsoWatched.userId.toStdString()}, {"domain", "x.example"}});
        const Json rule = watched.insert(QStringLiteral("custom_rules"),
                                         Json{{"user_id", watched.userId.toStdString()}, {"domain", "a.example"}});
        watched.update(QStringLiteral("custom_rules"), textOf(rule, "id"), Json{{"is_active", false}});
        // The rule is deleted through the watched person's own client, which is the third counted
        // change.
        QVERIFY(QCoro::waitFor(watched.client->from(QStringLiteral("custom_rules"))
                                   .deleteRows()
                                   .eq(QStringLiteral("id"), textOf(rule, "id"))
                                   .execute())
                    .ok());
        watched.insert(QStringLiteral("blocked_services"), Json{{"user_id", watched.userId.toStdString()},
                                                               {"service_id", "reddit"}, {"service_name", "Reddit"}});
        // After the count reaches 4, the 200 ms wait gives any duplicate event, such as one from a
        // channel left by the replaced subscription, time to arrive. Both the version and the
        // signal count must still be 4.
        QVERIFY(waitUntil([&] { return service.partnerRulesVersion() == 4; }));
        QTest::qWait(200);
        QCOMPARE(service.partnerRulesVersion(), quint64(4));
        QCOMPARE(moved.count(), 4);
    }

    void operationsRunInCallOrder()
    {
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Watched"));
        const TestPerson partner = m_standIn->signUp(QStringLiteral("Partner"));
        m_standIn->link(partner, watched);
        const QString deviceId = textOf(watched.addDevice(QStringLiteral("Mac"), true), "id");

        RealtimeService service({partner.client.get()});
        // As the dashboard asks: the activity, then the rules, neither awaited before the other.
        auto activity = service.subscribeToPartnerActivity({deviceId});
        auto rules = service.subscribeToPartnerRules({watched.userId});
        QCoro::waitFor(std::move(rules));
        QCoro::waitFor(std::move(activity));
        QCOMPARE(service.channelNames(),
                 (QStringList{"partner-devices", "partner-alerts", "partner-rules", "partner-services"}));

        // Nobody to follow: the rules subscription leaves everything, the activity one closes all.
        QCoro::waitFor(service.subscribeToPartnerRules({}));
        QCOMPARE(service.channelNames().size(), 4);
        // An empty activity list closes every channel, the rules channels included. The client's
        // own realtime channel list must be empty too.
        QCoro::waitFor(service.subscribeToPartnerActivity({}));
        QCOMPARE(service.channelNames(), QStringList());
        QVERIFY(partner.client->realtime().channels().isEmpty());
    }

    void resetClosesEverythingAndForgetsThePeople()
    {
        const TestPerson watched = m_standIn->signUp(QStringLiteral("Watched"));
        const TestPerson partner = m_standIn->signUp(QStringLiteral("Partner"));
        m_standIn->link(partner, watched);
        const QString deviceId = textOf(watched.addDevice(QStringLiteral("Mac"), true), "id");

        RealtimeService service({partner.client.get()});
        QCoro::waitFor(service.subscribeToPartnerActivity({deviceId}));
        QCoro::waitFor(service.subscribeToPartnerRules({watched.userId}));
        // Seeds a device so that reset has a non-empty list to clear.
        service.setPartnerDevices({localDevice(watched.userId, QStringLiteral("Mac"))});
        QCoro::waitFor(service.reset());
        QCOMPARE(service.channelNames(), QStringList());
        QVERIFY(service.partnerDevices().isEmpty());
        QVERIFY(service.recentAlerts().isEmpty());

        // Nothing arrives any more.
        watched.update(QStringLiteral("devices"), deviceId, Json{{"tunnel_connected", false}});
        watched.insert(QStringLiteral("custom_rules"), Json{{"user_id", watched.userId.toStdString()}, {"domain", "b.example"}});
        QTest::qWait(300);
        QVERIFY(service.partnerDevices().isEmpty());
        QCOMPARE(service.partnerRulesVersion(), quint64(0));
    }

    void onePersonsDevicesNeverReplaceAnothers()
    {
        // No backend client is given: this test uses only the in-memory list operations.
        RealtimeService service({nullptr});
        const QString ann = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QString bob = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // The whole-list setter groups devices by person in the order each person first appears.
        // ann's second device therefore moves ahead of bob's: ann 1, ann 2, bob 1.
        service.setPartnerDevices({localDevice(ann, QStringLiteral("ann 1")), localDevice(bob, QStringLiteral("bob 1")),
                                   localDevice(ann, QStringLiteral("ann 2"))});
        QCOMPARE(deviceNames(service.partnerDevices()), (QStringList{"ann 1", "ann 2", "bob 1"}));

        // A partner screen's load replaces that person's devices only, where they stood.
        service.setPartnerDevices(QUuid::fromString(ann), {localDevice(ann, QStringLiteral("ann 3"))});
        QCOMPARE(deviceNames(service.partnerDevices()), (QStringList{"ann 3", "bob 1"}));
        QCOMPARE(deviceNames(service.partnerDevices(QUuid::fromString(bob))), QStringList{"bob 1"});
        const QString cy = QUuid::createUuid().toString(QUuid::WithoutBraces);
        // cy has no devices yet, so cy's list is appended at the end. The device owned by bob but
        // passed under cy is dropped, and bob still has just bob 1.
        service.setPartnerDevices(QUuid::fromString(cy), {localDevice(cy, QStringLiteral("cy 1")),
                                                          localDevice(bob, QStringLiteral("not cy's"))});
        QCOMPARE(deviceNames(service.partnerDevices()), (QStringList{"ann 3", "bob 1", "cy 1"}));
        // An empty list for bob removes bob's devices and keeps the order of the others.
        service.setPartnerDevices(QUuid::fromString(bob), {});
        QCOMPARE(deviceNames(service.partnerDevices()), (QStringList{"ann 3", "cy 1"}));
    }
};

QTEST_MAIN(RealtimeServiceTest)
#include "tst_realtimeservice.moc"
