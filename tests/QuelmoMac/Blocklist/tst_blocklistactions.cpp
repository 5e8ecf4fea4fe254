// The blocklist's changes against the running stand-in: switching entries per device and
// replacing their device lists (every request sent, the entry afterwards, the event), adding,
// removing and scheduling, lockdown and the service picker's walks.
#include "BlocklistTestSupport.h"

#include <Logger.h>
#include <Models/Json.h>

#include <QCoroTask>
#include <QSignalSpy>
#include <QtTest>

using namespace quelmo;
using namespace quelmo::test;

namespace {

// Device ids written as tokens in the tables: "me" (this machine), "a" and "b" (two others).
using Tokens = QMap<QString, QString>;

// Recursively replaces every string that equals a token key with that token's device id, leaving
// other strings, numbers and booleans as they are; arrays and objects are copied and each element
// resolved in turn, so ["a","me"] becomes a two-element array of the two devices' upper-case UUID
// texts.
Json resolved(const Json& value, const Tokens& tokens)
{
    if (value.is_string()) {
        const QString text = s(value);
        return tokens.contains(text) ? Json(str(tokens[text])) : value;
    }
    if (value.is_array() || value.is_object()) {
        Json out = value;
        for (auto& item : out)
            item = resolved(item, tokens);
        return out;
    }
    return value;
}

// Reads a token list as device ids: "none" means no list at all (nullopt), while "" splits into no
// parts and gives an empty list, which the code treats differently. Each token must be a key of
// `tokens`, since its id text is parsed and dereferenced as it is.
std::optional<QList<QUuid>> uuids(const QString& list, const Tokens& tokens)
{
    if (list == QLatin1String("none"))
        return std::nullopt;
    QList<QUuid> ids;
    for (const QString& token : list.split(u',', Qt::SkipEmptyParts))
        ids << *parseUuid(tokens.value(token));
    return ids;
}

// The inverse of uuids for comparing results: nullopt gives "none", an empty list gives "", and an
// id with no token gives "?". Order and repeats are kept, so a stored list of b, b, a reads back
// as "b,b,a".
QString tokensOf(const std::optional<QList<QUuid>>& ids, const Tokens& tokens)
{
    if (!ids)
        return QStringLiteral("none");
    QStringList names;
    for (const QUuid& id : *ids)
        names << tokens.key(uuidText(id), QStringLiteral("?"));
    return names.join(u',');
}

} // namespace

// Each test gets a fresh user from the base's init, so the token map is rebuilt per test and never
// carries ids between tests.
class BlocklistActionsTest : public BlocklistTestCase {
    Q_OBJECT

    Tokens m_tokens;

    // Two other devices of the user, registered after this machine; loaded when asked.
    void addOtherDevices(bool load)
    {
        // "a" is registered as an iOS device and "b" without a platform, both with the tunnel
        // connected; "me" is this machine's id from the account.
        m_tokens = {{QStringLiteral("me"), account().deviceId()},
                    {QStringLiteral("a"), account().addDevice({{"tunnel_connected", true}, {"platform", "ios"}})},
                    {QStringLiteral("b"), account().addDevice({{"tunnel_connected", true}})}};
        // Skipping the fetch leaves the model without the other devices, which the refused toggle
        // row relies on.
        if (load)
            QCoro::waitFor(model().fetchDevices());
    }

    QList<Json> patches(const QString& table)
    {
        QList<Json> bodies;
        for (const Json& write : m_control->writes(QStringLiteral("/rest/v1/") + table)) {
            if (write["method"] == "PATCH")
                bodies << write["body"];
        }
        return bodies;
    }

private slots:
    // Each row stores one entry, optionally arms one PATCH failure, runs a toggle or a device-list
    // replacement, and checks the PATCH bodies, the entry afterwards, the message, the event and
    // the resolver push. `failAt` is the number of PATCHes let through before the refused one: 0
    // refuses the first, 1 the second.
    void perDevice_data()
    {
        QTest::addColumn<QString>("operation");  // "toggle" or "devices"
        QTest::addColumn<bool>("service");
        QTest::addColumn<bool>("isActive");
        QTest::addColumn<QString>("deviceIds");  // "none", "" (empty) or tokens
        QTest::addColumn<QString>("newList");    // for "devices"
        QTest::addColumn<bool>("devicesLoaded");
        QTest::addColumn<int>("failAt");         // the request that fails, -1 none
        QTest::addColumn<QString>("bodies");     // JSON array of the PATCH bodies
        QTest::addColumn<bool>("activeAfter");
        QTest::addColumn<QString>("listAfter");
        QTest::addColumn<QString>("event");      // the message, empty: none

        // A single PATCH that writes only the device list; `activate` and `deactivate` are the
        // other body shapes, and an activation followed by a list write means two PATCHes in that
        // order.
        const QString list = QStringLiteral(R"([{"device_ids":%1}])");
        const QString activate = QStringLiteral(R"({"is_active":true})");
        const QString deactivate = QStringLiteral(R"([{"is_active":false,"device_ids":[]}])");
        // An active entry with no list applies everywhere, so switching it off here writes the
        // loaded other devices, a and b, and leaves it active.
        QTest::newRow("off here, no list: the other loaded devices")
            << "toggle" << false << true << "none" << "" << true << -1 << list.arg(R"(["a","b"])") << true << "a,b"
            << "Unblocked x.example";
        // The same switch without the devices loaded sends nothing and leaves the entry untouched;
        // the message is checked in the test itself.
        QTest::newRow("off here, devices not loaded: refused")
            << "toggle" << false << true << "none" << "" << false << -1 << "[]" << true << "none" << "";
        QTest::newRow("off here, empty list") << "toggle" << false << true << "" << "" << true << -1 << deactivate << false
                                              << "" << "Unblocked x.example";
        QTest::newRow("off here, only here") << "toggle" << true << true << "me" << "" << true << -1 << deactivate << false
                                             << "" << "Unblocked Reddit";
        // An inactive entry is switched on first and then narrowed to this machine, as two
        // requests.
        QTest::newRow("on here, off everywhere")
            << "toggle" << false << false << "none" << "" << true << -1
            << QStringLiteral(R"([%1,{"device_ids":["me"]}])").arg(activate) << true << "me" << "Blocked x.example";
        QTest::newRow("on here, on elsewhere") << "toggle" << false << true << "a" << "" << true << -1
                                               << list.arg(R"(["a","me"])") << true << "a,me" << "Blocked x.example";
        QTest::newRow("on here, listed but off")
            << "toggle" << true << false << "me" << "" << true << -1
            << QStringLiteral(R"([%1,{"device_ids":["me"]}])").arg(activate) << true << "me" << "Blocked Reddit";
        // The activation passes and the list write is refused, so the model shows the entry as
        // stored: active with no list.
        QTest::newRow("on here, list write refused: what is stored")
            << "toggle" << false << false << "none" << "" << true << 1
            << QStringLiteral(R"([%1,{"device_ids":["me"]}])").arg(activate) << true << "none" << "";
        // The only PATCH is refused, so the entry keeps both devices.
        QTest::newRow("off here, refused: as before") << "toggle" << false << true << "me,a" << "" << true << 0
                                                      << list.arg(R"(["a"])") << true << "me,a" << "";
        QTest::newRow("activation refused: as before")
            << "toggle" << true << false << "a" << "" << true << 0 << QStringLiteral("[%1]").arg(activate) << false << "a" << "";

        // Replacing the list with none is written as a deactivation with an empty list.
        QTest::newRow("no devices, was here") << "devices" << false << true << "me" << "" << true << -1 << deactivate
                                              << false << "" << "Unblocked x.example";
        QTest::newRow("no devices, was elsewhere")
            << "devices" << false << true << "a" << "" << true << -1 << deactivate << false << "" << "";
        QTest::newRow("here only, off, had every device")
            << "devices" << true << false << "none" << "me" << true << -1
            << QStringLiteral(R"([%1,{"device_ids":["me"]}])").arg(activate) << true << "me" << "";
        QTest::newRow("here added") << "devices" << true << true << "a" << "a,me" << true << -1
                                    << list.arg(R"(["a","me"])") << true << "a,me" << "Blocked Reddit";
        // The picked list is written unchanged, repeats and order included, and this row does not
        // need the devices loaded.
        QTest::newRow("written as given") << "devices" << false << true << "me" << "b,b,a" << false << -1
                                          << list.arg(R"(["b","b","a"])") << true << "b,b,a" << "Unblocked x.example";
        // Here the second of the two PATCHes is refused, so the stored activation shows with no
        // list.
        QTest::newRow("list write refused after activation: what is stored")
            << "devices" << false << false << "none" << "me,a" << true << 1
            << QStringLiteral(R"([%1,{"device_ids":["me","a"]}])").arg(activate) << true << "none" << "";
        QTest::newRow("activation refused: nothing more")
            << "devices" << true << false << "a" << "me" << true << 0 << QStringLiteral("[%1]").arg(activate) << false << "a"
            << "";
    }

    // Stores the entry, loads it, arms the failure, runs the operation, and then compares what was
    // sent and what the model holds against the row.
    void perDevice()
    {
        QFETCH(QString, operation);
        QFETCH(bool, service);
        QFETCH(bool, isActive);
        QFETCH(QString, deviceIds);
        QFETCH(QString, newList);
        QFETCH(bool, devicesLoaded);
        QFETCH(int, failAt);
        QFETCH(QString, bodies);
        QFETCH(bool, activeAfter);
        QFETCH(QString, listAfter);
        QFETCH(QString, event);

        // The other devices are registered before the entry is stored so their ids can appear in
        // its list.
        addOtherDevices(devicesLoaded);
        Json extra{{"is_active", isActive}};
        // "me,a" is turned into the JSON text ["me","a"] and its tokens resolved to ids; "" gives
        // an empty array and "none" leaves device_ids out.
        if (deviceIds != QLatin1String("none"))
            extra["device_ids"] = resolved(Json::parse(deviceIds.isEmpty() ? std::string("[]")
                                                                            : "[\"" + deviceIds.replace(u',', QStringLiteral("\",\"")).toStdString() + "\"]"),
                                           m_tokens);
        const QString table = service ? QStringLiteral("blocked_services") : QStringLiteral("custom_rules");
        if (service) {
            extra["icon_url"] = "https://icons.example/reddit.png";
            storeService("reddit", "Reddit", extra);
        } else {
            extra["favicon_url"] = "https://icons.example/x.png";
            storeRule("x.example", extra);
        }
        QCoro::waitFor(service ? model().fetchServices() : model().fetchRules());
        // An active entry makes the load push once to the resolver; waiting for that push and
        // dropping it keeps it out of the counts below.
        forgetWritesAfterLoadPushes(isActive ? 1 : 0);
        // Armed only after the writes are forgotten, so the skip counts only this operation's
        // PATCHes on the table.
        if (failAt >= 0)
            m_control->fail(QStringLiteral("/rest/v1/") + table, "PATCH", 500, 1, failAt);

        // For toggle rows newList is "", so `picked` is an empty list that neither toggle call
        // uses.
        const QList<QUuid> picked = uuids(newList, m_tokens).value_or(QList<QUuid>());
        if (service) {
            const BlockedService entry = model().blockedServices().first();
            QCoro::waitFor(operation == QLatin1String("toggle") ? model().toggleService(entry)
                                                                : model().setServiceDevices(entry, picked));
        } else {
            const CustomRule entry = model().rules().first();
            QCoro::waitFor(operation == QLatin1String("toggle") ? model().toggleRule(entry) : model().setRuleDevices(entry, picked));
        }
        // Taken at once: a refusal's message goes when the load it started has read the list.
        const QString message = model().errorMessage();

        // Both sides are compared as dumped JSON text, so key order and array order in the bodies
        // must match exactly.
        const Json expected = resolved(Json::parse(bodies.toStdString()), m_tokens);
        QCOMPARE(Json(patches(table)).dump(), expected.dump());
        const bool isActiveNow = service ? model().blockedServices().first().isActive : model().rules().first().isActive;
        const auto listNow = service ? model().blockedServices().first().deviceIds : model().rules().first().deviceIds;
        QCOMPARE(isActiveNow, activeAfter);
        QCOMPARE(tokensOf(listNow, m_tokens), listAfter);
        // The entry's id must have left the toggling set after the call, whether it succeeded or
        // not.
        QVERIFY(model().togglingIDs().isEmpty());
        // Without the other devices' list a switch is refused and says so.
        const bool refused = operation == QLatin1String("toggle") && !devicesLoaded;
        // A message is expected exactly when a PATCH was refused or the switch was refused for
        // want of devices.
        QCOMPARE(message.isEmpty(), failAt < 0 && !refused);
        if (refused)
            QCOMPARE(message, MacBlocklistViewModel::notLoadedText());

        // At most one event of the matching type is expected from the operation.
        const Json events = alertsOf(service ? "service_toggled" : "domain_toggled");
        QCOMPARE(events.size(), std::size_t(event.isEmpty() ? 0 : 1));
        if (!event.isEmpty()) {
            QCOMPARE(s(events[0]["message"]), event);
            // A device-list change names a service without its icon.
            const bool withIcon = !service || operation == QLatin1String("toggle");
            QCOMPARE(events[0]["favicon_url"].is_string(), withIcon);
        }
        // The resolver is told only after every write went through.
        QCOMPARE(m_control->pushes().size(), failAt < 0 && !bodies.startsWith(QLatin1String("[]")) ? 1 : 0);
    }

    // The first toggle is left running while a second is awaited; the second must send nothing, so
    // only one PATCH is seen.
    void aSecondToggleWhileTheFirstRunsDoesNothing()
    {
        addOtherDevices(true);
        storeRule("x.example");
        QCoro::waitFor(model().fetchRules());
        forgetWritesAfterLoadPushes(1);
        const CustomRule rule = model().rules().first();
        auto first = model().toggleRule(rule);
        QCOMPARE(model().togglingIDs().size(), 1);
        QCOMPARE(model().ruleRows()->get(0, QStringLiteral("isToggling")).toBool(), true);
        QCoro::waitFor(model().toggleRule(rule));
        QCoro::waitFor(std::move(first));
        QCOMPARE(patches(QStringLiteral("custom_rules")).size(), 1);

        // Without this machine's id nothing happens and nothing is said.
        account().defaults().remove(QStringLiteral("device_id"));
        // Clearing the writes isolates the PATCH count for the calls without this machine's id.
        m_control->forgetWrites();
        QCoro::waitFor(model().toggleRule(model().rules().first()));
        QCOMPARE(patches(QStringLiteral("custom_rules")).size(), 0);
        QCOMPARE(model().errorMessage(), QString());
        // A device list is still written, without an event.
        QCoro::waitFor(model().setRuleDevices(model().rules().first(), {*parseUuid(m_tokens[QStringLiteral("a")])}));
        QCOMPARE(patches(QStringLiteral("custom_rules")).size(), 1);
        // The single alert is the first toggle's event; the list write without a device id adds
        // none.
        QCOMPARE(alertsOf("domain_toggled").size(), std::size_t(1));
    }

    // Typed text is normalised before storing: scheme and trailing slashes stripped,
    // internationalised names converted to ASCII form. Refusal messages quote the text as typed,
    // and the duplicate check ignores case and scheme.
    void addRule_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("stored");  // empty: refused
        QTest::addColumn<QString>("message"); // empty: none
        QTest::newRow("plain") << "example.com" << "example.com" << "";
        QTest::newRow("scheme and slash") << "https://news.example.com/" << "news.example.com" << "";
        QTest::newRow("http and slashes") << "http://a.example///" << "a.example" << "";
        QTest::newRow("internationalised") << "b\u00fccher.example" << "xn--bcher-kva.example" << "";
        QTest::newRow("a path") << "a.example/path" << ""
                                << "\u201Ca.example/path\u201D is not a domain name. Enter one such as example.com.";
        QTest::newRow("blanks inside") << "a b.example" << ""
                                       << "\u201Ca b.example\u201D is not a domain name. Enter one such as example.com.";
        QTest::newRow("required") << "Quelmo.Example" << ""
                                  << "This domain is required for Quelmo to work and cannot be blocked.";
        QTest::newRow("below a required one")
            << "https://api.quelmo.example/" << "" << "This domain is required for Quelmo to work and cannot be blocked.";
        // Refused because the entered domain is a parent of a required one, while a sibling under
        // the same parent is accepted.
        QTest::newRow("a parent of a required one")
            << "Google.com" << "" << "Blocking google.com would also block accounts.google.com, which Quelmo needs to work.";
        QTest::newRow("a far parent of a required one")
            << "https://akadns.net/" << "" << "Blocking akadns.net would also block push-apple.com.akadns.net, which Quelmo needs to work.";
        QTest::newRow("a sibling of a required one") << "mail.google.com" << "mail.google.com" << "";
        QTest::newRow("a single label") << "com" << ""
                                        << "\u201Ccom\u201D is not a full domain name: blocking \u201Ccom\u201D alone would "
                                           "block every site whose name ends in .com. Enter one such as example.com.";
        QTest::newRow("a scheme and a single label")
            << "http://x" << ""
            << "\u201Chttp://x\u201D is not a full domain name: blocking \u201Cx\u201D alone would block every site whose name "
               "ends in .x. Enter one such as example.com.";
        QTest::newRow("already blocked, other case") << "Kept.Example" << "" << "Kept.Example is already blocked.";
        QTest::newRow("already blocked, with a scheme")
            << "https://kept.example" << "" << "https://kept.example is already blocked.";
    }

    // The kept entry is stored inactive, so its load pushes nothing (hence 0 below) and it still
    // counts for the duplicate check.
    void addRule()
    {
        QFETCH(QString, text);
        QFETCH(QString, stored);
        QFETCH(QString, message);
        storeRule("kept.example", {{"is_active", false}});
        QCoro::waitFor(model().fetchRules());
        forgetWritesAfterLoadPushes(0);

        // `added` must match whether the row expects a stored domain.
        const bool added = QCoro::waitFor(model().addRule(text));
        QCOMPARE(added, !stored.isEmpty());
        // The add sheet's message, never the screen's.
        QCOMPARE(model().addRuleError(), message);
        QCOMPARE(model().errorMessage(), QString());
        // A refused add sends no write at all and leaves only the kept entry in the list.
        if (stored.isEmpty()) {
            QCOMPARE(m_control->writes(QStringLiteral("/rest/v1/")).size(), std::size_t(0));
            QCOMPARE(model().rules().size(), 1);
            return;
        }
        // First in the list, as the backend stored it, on this machine.
        const CustomRule rule = model().rules().first();
        QCOMPARE(rule.domain, stored);
        QVERIFY(rule.id && rule.createdAt);
        QCOMPARE(rule.deviceIds, std::optional<QList<QUuid>>(QList<QUuid>{*parseUuid(account().deviceId())}));
        const QString favicon = m_standIn->faviconURL() + QStringLiteral("/s2/favicons?domain=") + stored + QStringLiteral("&sz=32");
        QCOMPARE(rule.faviconUrl, std::optional<QString>(favicon));
        QCOMPARE(m_control->pushes().size(), 1);
        // The push lists only the new domain, since the kept entry is inactive.
        QCOMPARE(m_control->pushes().first()["blocked_domains"], Json({str(stored)}));
        const Json events = alertsOf("domain_blocked");
        QCOMPARE(events.size(), std::size_t(1));
        // The event message repeats the text as typed, while its domain field holds the normalised
        // form.
        QCOMPARE(s(events[0]["message"]), QStringLiteral("Blocked ") + text);
        QCOMPARE(s(events[0]["domain"]), stored);
        QCOMPARE(s(events[0]["favicon_url"]), favicon);
    }

    // Without a device id the rule is stored with an empty device list rather than no list;
    // without a user id the add is refused with a sign-in message and nothing is added.
    void addRuleWithoutAUserOrDevice()
    {
        QCoro::waitFor(model().fetchRules());
        account().defaults().remove(QStringLiteral("device_id"));
        QVERIFY(QCoro::waitFor(model().addRule(QStringLiteral("anywhere.example"))));
        QCOMPARE(model().rules().first().deviceIds, std::optional<QList<QUuid>>(QList<QUuid>{}));

        account().defaults().remove(QStringLiteral("user_id"));
        QVERIFY(!QCoro::waitFor(model().addRule(QStringLiteral("nobody.example"))));
        QCOMPARE(model().addRuleError(), QStringLiteral("Not signed in. Please sign in first."));
        QCOMPARE(model().rules().size(), 1);

        // The view's form of the call reports the outcome.
        QSignalSpy finished(&model(), &MacBlocklistViewModel::addRuleFinished);
        // startAddRule runs the add without being awaited, so the spy waits for addRuleFinished,
        // whose first argument carries the result.
        model().startAddRule(QStringLiteral("nobody.example"));
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.first().first().toBool(), false);
    }

    // Loading the active rule and service pushes twice, and both pushes are dropped before the
    // checks.
    void removeAndSchedule()
    {
        const CustomRule rule = storeRule("x.example", {{"favicon_url", "https://icons.example/x.png"}});
        const BlockedService service = storeService("reddit", "Reddit", {{"icon_url", "https://icons.example/r.png"}});
        loadAll();
        forgetWritesAfterLoadPushes(2);

        // A delete refused keeps the entry.
        m_control->fail(QStringLiteral("/rest/v1/custom_rules"), "DELETE", 500);
        QCoro::waitFor(model().removeRule(rule));
        QCOMPARE(model().rules().size(), 1);
        QCOMPARE(model().errorMessage(), QStringLiteral("Service unavailable (armed failure 500)"));
        QCOMPARE(m_control->pushes().size(), 0);

        // "always" is stored as no schedule.
        BlockSchedule always;
        // A default BlockSchedule is the always-blocked case, written as a null schedule and read
        // back as no schedule.
        QCoro::waitFor(model().setRuleSchedule(rule, always));
        QCOMPARE(model().errorMessage(), QString());
        QCOMPARE(patches(QStringLiteral("custom_rules")).last(), Json({{"schedule", nullptr}}));
        QVERIFY(!model().rules().first().schedule);
        QCOMPARE(s(alertsOf("domain_scheduled")[0]["message"]), QStringLiteral("Set x.example to always blocked"));

        BlockSchedule weekdays{BlockSchedule::ScheduleType::scheduled, {1, 2, 3, 4, 5}, QStringLiteral("09:00"),
                               QStringLiteral("17:00"), QStringLiteral("Europe/Berlin")};
        QCoro::waitFor(model().setServiceSchedule(service, weekdays));
        QCOMPARE(model().blockedServices().first().schedule, std::optional<BlockSchedule>(weekdays));
        // The stored schedule is decoded from the backend row and must round-trip to the value
        // sent.
        QCOMPARE(BlockSchedule::decode(account().row(QStringLiteral("blocked_services"), uuidText(*service.id))["schedule"]),
                 weekdays);
        const Json scheduled = alertsOf("service_scheduled")[0];
        QCOMPARE(s(scheduled["message"]), QStringLiteral("Scheduled Reddit M-F 9A-5P"));
        QCOMPARE(s(scheduled["favicon_url"]), QStringLiteral("https://icons.example/r.png"));
        // A scheduled service can only be pushed as a resync.
        QCOMPARE(m_control->pushes().last(), Json({{"device_id", str(account().deviceId())}, {"resync", true}, {"blocked_domains", true}}));

        // Removing the service deletes its row, logs an alert naming it with its catalogue id, and
        // pushes an empty service list.
        QCoro::waitFor(model().removeService(service));
        QVERIFY(model().blockedServices().isEmpty());
        QVERIFY(account().row(QStringLiteral("blocked_services"), uuidText(*service.id)).is_null());
        const Json removed = alertsOf("service_unblocked")[0];
        QCOMPARE(s(removed["message"]), QStringLiteral("Removed Reddit"));
        QCOMPARE(s(removed["service_id"]), QStringLiteral("reddit"));
        QCOMPARE(m_control->pushes().last(), Json({{"device_id", str(account().deviceId())}, {"blocked_services", Json::array()}}));
    }

    // Two catalogue toggles overlap, as two quick clicks on the chip would; only one row is stored
    // and no error is shown.
    void addServiceOnceAndPickerWalks()
    {
        addOtherDevices(true);
        QCoro::waitFor(model().fetchServices());
        const ServiceDefinition* instagram = findService(QStringLiteral("instagram"));
        QVERIFY(instagram);
        // Two quick clicks on a chip store one row.
        auto first = model().toggleCatalogService(*instagram);
        QCoro::waitFor(model().toggleCatalogService(*instagram));
        QCoro::waitFor(std::move(first));
        QCOMPARE(model().blockedServices().size(), 1);
        QCOMPARE(model().errorMessage(), QString());
        QCOMPARE(s(alertsOf("service_blocked")[0]["message"]), QStringLiteral("Blocked Instagram"));
        QCoro::waitFor(model().addService(*instagram));
        QCOMPARE(model().errorMessage(), QStringLiteral("Instagram is already blocked."));

        // "BLOCK ALL" adds what is missing, switches on what is off and skips what is on.
        QList<ServiceDefinition> social;
        for (const auto& [category, services] : servicesByCategory()) {
            if (category == ServiceCategory::socialMedia)
                social = services;
        }
        QVERIFY(social.size() > 3);
        // Stored switched off, so the category action has a service to add, one to switch on and
        // one (Instagram) to skip.
        const ServiceDefinition off = social[1].id == instagram->id ? social[2] : social[1];
        storeService(off.id.toUtf8().constData(), off.name.toUtf8().constData(), {{"is_active", false}});
        QCoro::waitFor(model().fetchServices());
        QVERIFY(!model().isServiceBlocked(off.id));
        QCoro::waitFor(model().blockAllInCategory(social));
        for (const ServiceDefinition& service : social)
            QVERIFY2(model().isServiceBlocked(service.id), qPrintable(service.id));
        QCOMPARE(model().blockedServices().size(), social.size());
        // Only switching on the stored-off service logs a toggle event.
        QCOMPARE(alertsOf("service_toggled").size(), std::size_t(1));
        QCOMPARE(model().catalogState(off.id).value(QStringLiteral("blocked")).toBool(), true);
    }

    // A partner is added first; two POST refusals are armed on the function, so a toggle that
    // tries again once is still refused.
    void lockdown()
    {
        addPartner();
        loadAll();
        // Refused twice: nothing changes, nothing is logged, and the screen says so.
        m_control->fail(QStringLiteral("/functions/v1/agh-update-client"), "POST", 500, 2);
        QCoro::waitFor(model().toggleLockdown());
        QVERIFY(!model().lockdownEnabled());
        QCOMPARE(model().errorMessage(), MacBlocklistViewModel::lockdownFailedText());
        QCOMPARE(alertsOf("lockdown_enabled").size(), std::size_t(0));
        QVERIFY(!model().isTogglingLockdown());

        // A second switch while one runs changes nothing; the first flips once.
        auto first = model().toggleLockdown();
        QVERIFY(model().isTogglingLockdown());
        QCoro::waitFor(model().toggleLockdown());
        QCoro::waitFor(std::move(first));
        QVERIFY(model().lockdownEnabled());
        QCOMPARE(model().errorMessage(), QString());
        QCOMPARE(m_control->pushes().last()["lockdown_toggle"], Json(true));
        QCOMPARE(alertsOf("lockdown_enabled").size(), std::size_t(1));
        QCOMPARE(s(alertsOf("lockdown_enabled")[0]["message"]), QStringLiteral("Activated lockdown mode"));
        // The function stores the flag on this machine's row, which the next load reads.
        QCOMPARE(account().row(QStringLiteral("devices"), account().deviceId())["lockdown_enabled"], Json(true));

        // Switching back off is then confirmed by a fresh fetch, which must agree with the model.
        QCoro::waitFor(model().toggleLockdown());
        QVERIFY(!model().lockdownEnabled());
        QCOMPARE(s(alertsOf("lockdown_disabled")[0]["message"]), QStringLiteral("Deactivated lockdown mode"));
        QCoro::waitFor(model().fetchLockdownState());
        QVERIFY(!model().lockdownEnabled());
    }
};

// Builds the application object and runs every private slot of the test class, with the base's
// init and cleanup around each; the moc include is needed because the Q_OBJECT class is declared
// in this source file.
QTEST_MAIN(BlocklistActionsTest)
#include "tst_blocklistactions.moc"
