// The pure rules of alerts and notes, as tables.
#include "../Models/Printers.h"

#include <Alerts/AlertItems.h>
#include <Alerts/AlertRules.h>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

// Builds a UUID whose last group is n in decimal, zero-padded to twelve digits, so id(7) ends in
// 000000000007. The fixed digits keep every helper id well-formed, and ids sort in the order of n
// because the padding gives them equal length.
QUuid id(int n)
{
    return QUuid(QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

// Every alert built here has id(1) and leaves each optional field empty unless it is passed, so a
// test case names only the fields its rule reads.
QuelmoAlert alert(const QString& type, std::optional<QString> message = std::nullopt,
                  std::optional<QString> domain = std::nullopt, std::optional<QString> serviceName = std::nullopt,
                  std::optional<QString> favicon = std::nullopt)
{
    QuelmoAlert a;
    a.id = id(1);
    a.alertType = type;
    a.message = std::move(message);
    a.domain = std::move(domain);
    a.serviceName = std::move(serviceName);
    a.faviconUrl = std::move(favicon);
    return a;
}

// The note id is 100 + n, so it never equals the person ids 1 to 5 used as senders and recipients.
// A recipient of nullopt leaves recipientId unset, which marks the note as addressed to everyone.
// The minute must stay between 0 and 59 for the QTime to be valid, and it alone orders notes in
// time.
AlertNote note(int n, int sender, std::optional<int> recipient, int minute)
{
    AlertNote x;
    x.id = id(100 + n);
    x.alertId = id(1);
    x.senderId = id(sender);
    if (recipient)
        x.recipientId = id(*recipient);
    x.message = QStringLiteral("note %1").arg(n);
    x.createdAt = QDateTime(QDate(2026, 3, 1), QTime(9, minute), Qt::UTC);
    return x;
}

// Returns each note's message rather than its id. Because note() writes "note n", the message
// still tells which note it is.
QStringList ids(const QList<AlertNote>& notes)
{
    QStringList out;
    for (const AlertNote& n : notes)
        out << n.message;
    return out;
}

} // namespace

// Cutoffs traced from the table: below 60 s reads "now", 60 s reads "1m", 3600 s reads "1h", 86400
// s reads "1d", and 2592000 s (30 days) reads "1mo". 365 days gives 12mo, since 365/30 truncates
// to 12. Times in the future also read "now".
TEST(RelativeTime, CountsWholeUnitsAndNeverLooksAhead)
{
    // A fixed "now" keeps every case independent of the machine's clock.
    const QDateTime now(QDate(2026, 3, 18), QTime(12, 0), Qt::UTC);
    const struct {
        qint64 secondsAgo;
        const char* text;
    } cases[] = {
        {0, "now"},           {59, "now"},        {60, "1m"},         {90, "1m"},      {3599, "59m"},
        {3600, "1h"},         {86399, "23h"},     {86400, "1d"},      {2591999, "29d"}, {2592000, "1mo"},
        {365 * 86400, "12mo"}, {-3600, "now"},    {-59, "now"},
    };
    // The streamed secondsAgo names the failing row, because every row is checked in one loop.
    for (const auto& c : cases)
        EXPECT_EQ(relativeTime(now.addSecs(-c.secondsAgo), now), QString::fromLatin1(c.text)) << c.secondsAgo;
    // 59.9 seconds truncate to 59.
    EXPECT_EQ(relativeTime(now.addMSecs(-59900), now), QStringLiteral("now"));
    // 60.1 seconds truncates to 60, which is the first whole minute.
    EXPECT_EQ(relativeTime(now.addMSecs(-60100), now), QStringLiteral("1m"));
}

// Only the three exact type strings get a tint of their own. Any other type, including one that
// differs only in letter case, gets textTertiary.
TEST(AlertTint, ProtectionAndRemovalStandOut)
{
    EXPECT_EQ(alertTint(QStringLiteral("tunnel_enabled")), QStringLiteral("accent"));
    EXPECT_EQ(alertTint(QStringLiteral("tunnel_disabled")), QStringLiteral("danger"));
    EXPECT_EQ(alertTint(QStringLiteral("app_uninstalled")), QStringLiteral("danger"));
    EXPECT_EQ(alertTint(QStringLiteral("domain_blocked")), QStringLiteral("textTertiary"));
    EXPECT_EQ(alertTint(QStringLiteral("Tunnel_Enabled")), QStringLiteral("textTertiary"));
}

TEST(AlertEventLine, SwitchesReadAsStateChanges)
{
    using K = AlertEventLine::Kind;
    const struct {
        const char* type;
        const char* title;
        const char* from;
        const char* to;
        const char* symbol;
        const char* role;
    } cases[] = {
        {"tunnel_enabled", "Protection", "OFF", "ON", "shield.checkmark.fill", "accent"},
        {"tunnel_disabled", "Protection", "ON", "OFF", "shield.slash.fill", "danger"},
        {"lockdown_enabled", "Lockdown", "OFF", "ON", "lock.fill", "warning"},
        {"lockdown_disabled", "Lockdown", "ON", "OFF", "lock.open.fill", "textSecondary"},
    };
    for (const auto& c : cases) {
        // Passing a message of "ignored" shows that a state-change line is built from the type
        // alone.
        const AlertEventLine line = alertEventLine(alert(QString::fromLatin1(c.type), QStringLiteral("ignored")));
        EXPECT_EQ(line.kind, K::StateChange) << c.type;
        EXPECT_EQ(line.title, QString::fromLatin1(c.title));
        EXPECT_EQ(line.from, QString::fromLatin1(c.from));
        EXPECT_EQ(line.to, QString::fromLatin1(c.to));
        EXPECT_EQ(line.symbol, QString::fromLatin1(c.symbol));
        EXPECT_EQ(line.stateRole, QString::fromLatin1(c.role));
    }
    // The uninstall line likewise ignores its message and carries only a fixed title.
    const AlertEventLine removed = alertEventLine(alert(QStringLiteral("app_uninstalled"), QStringLiteral("whatever")));
    EXPECT_EQ(removed.kind, K::Uninstalled);
    EXPECT_EQ(removed.title, QStringLiteral("App Uninstalled"));
}

// The verb comes from the type, or from the message for a toggle. A toggle without a message reads
// "Unblocked". A detail is the text in a closing "[...]"; brackets in the wrong order give none.
// An empty "[]" gives a present but empty detail, not nullopt. For a schedule, the text after the
// name is the detail, "always blocked" becomes ALWAYS, and a message without the name is the
// detail as a whole.
TEST(AlertEventLine, DomainsAndServicesWithVerbAndDetail)
{
    using K = AlertEventLine::Kind;
    const QString d = QStringLiteral("reddit.com");
    const QString s = QStringLiteral("TikTok");
    const struct {
        QuelmoAlert alert;
        K kind;
        const char* verb;
        QString name;
        std::optional<QString> detail;
    } cases[] = {
        {alert("domain_blocked", "Blocked reddit.com", d), K::Domain, "Blocked", d, std::nullopt},
        {alert("domain_unblocked", std::nullopt, d), K::Domain, "Unblocked", d, std::nullopt},
        {alert("domain_toggled", "Unblocked reddit.com [Work Mac]", d), K::Domain, "Unblocked", d, QStringLiteral("Work Mac")},
        {alert("domain_toggled", "Blocked reddit.com", d), K::Domain, "Blocked", d, std::nullopt},
        {alert("domain_toggled", std::nullopt, d), K::Domain, "Unblocked", d, std::nullopt},
        {alert("domain_toggled", "Blocked ] then [", d), K::Domain, "Blocked", d, std::nullopt},
        {alert("domain_toggled", "Blocked d []", d), K::Domain, "Blocked", d, QString()},
        {alert("domain_scheduled", "Scheduled reddit.com M-F 9A-5P", d), K::Domain, "Scheduled", d, QStringLiteral("M-F 9A-5P")},
        {alert("domain_scheduled", "Set reddit.com to always blocked", d), K::Domain, "Scheduled", d, QStringLiteral("ALWAYS")},
        {alert("domain_scheduled", "Something else", d), K::Domain, "Scheduled", d, QStringLiteral("Something else")},
        {alert("domain_scheduled", std::nullopt, d), K::Domain, "Scheduled", d, std::nullopt},
        {alert("service_blocked", std::nullopt, std::nullopt, s), K::Service, "Blocked", s, std::nullopt},
        {alert("service_toggled", "Unblocked TikTok [Phone]", std::nullopt, s), K::Service, "Unblocked", s, QStringLiteral("Phone")},
        {alert("service_scheduled", "Scheduled TikTok Weekends", std::nullopt, s), K::Service, "Scheduled", s, QStringLiteral("Weekends")},
    };
    for (const auto& c : cases) {
        const AlertEventLine line = alertEventLine(c.alert);
        // Prints "-" in place of a missing message so the failing row can be read.
        EXPECT_EQ(line.kind, c.kind) << c.alert.alertType.toStdString() << " " << c.alert.message.value_or("-").toStdString();
        EXPECT_EQ(line.verb, QString::fromLatin1(c.verb)) << c.alert.message.value_or("-").toStdString();
        EXPECT_EQ(line.name, c.name);
        EXPECT_EQ(line.detail, c.detail) << c.alert.message.value_or("-").toStdString();
    }
}

// A safe-search line needs a service name. It then carries that name, the OFF/ON pair for its
// direction and the favicon URL unchanged.
TEST(AlertEventLine, SafeSearchAndFallThroughToTheMessage)
{
    using K = AlertEventLine::Kind;
    const AlertEventLine on = alertEventLine(alert("safesearch_enabled", "x", std::nullopt, "Google", "https://g/icon"));
    EXPECT_EQ(on.kind, K::SafeSearch);
    EXPECT_EQ(on.name, QStringLiteral("Google"));
    EXPECT_EQ(on.from, QStringLiteral("OFF"));
    EXPECT_EQ(on.to, QStringLiteral("ON"));
    EXPECT_EQ(on.faviconUrl, QStringLiteral("https://g/icon"));
    const AlertEventLine off = alertEventLine(alert("safesearch_disabled", std::nullopt, std::nullopt, "Bing"));
    EXPECT_EQ(off.from, QStringLiteral("ON"));
    EXPECT_EQ(off.to, QStringLiteral("OFF"));

    // A missing name, an unknown type or one that differs in case: the message, or nothing.
    const struct {
        // If a domain, service or safe-search alert lacks its name, or its type is unknown or
        // differs in case, the line falls back to the message. With no message, it has kind None
        // and an empty message.
        QuelmoAlert alert;
        K kind;
        const char* message;
    } cases[] = {
        {alert("safesearch_enabled", "Turned on safe search"), K::Message, "Turned on safe search"},
        {alert("domain_blocked", "Blocked something"), K::Message, "Blocked something"},
        {alert("domain_blocked"), K::None, ""},
        {alert("service_blocked", "Blocked a service"), K::Message, "Blocked a service"},
        {alert("Tunnel_Enabled", "Case matters"), K::Message, "Case matters"},
        {alert("lockdown", "Bare lockdown"), K::Message, "Bare lockdown"},
        {alert("brand_new_kind", "Something new"), K::Message, "Something new"},
        {alert("brand_new_kind"), K::None, ""},
    };
    for (const auto& c : cases) {
        const AlertEventLine line = alertEventLine(c.alert);
        EXPECT_EQ(line.kind, c.kind) << c.alert.alertType.toStdString();
        EXPECT_EQ(line.message, QString::fromLatin1(c.message));
    }
}

// What a screen reader says for a line: its words in the order they are drawn, none empty.
TEST(AlertEventLine, InWordsAsDrawn)
{
    // Parts are joined with ", " and a state change reads "from to to". A safe-search line adds
    // SAFE MODE after the name. An empty detail is dropped, as in "Blocked, d", and a None line
    // gives an empty string.
    const struct {
        QuelmoAlert alert;
        const char* words;
    } cases[] = {
        {alert("tunnel_disabled", "ignored"), "Protection, ON to OFF"},
        {alert("lockdown_enabled"), "Lockdown, OFF to ON"},
        {alert("app_uninstalled", "whatever"), "App Uninstalled"},
        {alert("domain_blocked", "Blocked reddit.com", QStringLiteral("reddit.com")), "Blocked, reddit.com"},
        {alert("domain_toggled", "Unblocked reddit.com [Work Mac]", QStringLiteral("reddit.com")), "Unblocked, reddit.com, Work Mac"},
        {alert("domain_toggled", "Blocked d []", QStringLiteral("d")), "Blocked, d"},
        {alert("service_scheduled", "Scheduled TikTok Weekends", std::nullopt, QStringLiteral("TikTok")), "Scheduled, TikTok, Weekends"},
        {alert("safesearch_enabled", "x", std::nullopt, QStringLiteral("Google")), "Google, SAFE MODE, OFF to ON"},
        {alert("brand_new_kind", "Something new"), "Something new"},
        {alert("brand_new_kind"), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(eventLineWords(alertEventLine(c.alert)), QString::fromUtf8(c.words)) << c.alert.alertType.toStdString();
}

TEST(DeviceColorIndex, SortsDistinctDevicesAndWrapsAtSix)
{
    // The seven devices are added from id(7) down to id(1). Any index that comes out matching id
    // order therefore comes from sorting, not from list position.
    QList<DeviceInfo> seven;
    for (int n = 7; n >= 1; --n)
        seven << DeviceInfo{id(n), std::nullopt, std::nullopt};
    // Upper-case text order: digits before letters.
    const QUuid digits(QStringLiteral("9a000000-0000-4000-8000-000000000000"));
    // In upper-case text order, '9' sorts before 'A', so digits is first of the pair.
    const QUuid letters(QStringLiteral("a0000000-0000-4000-8000-000000000000"));
    // The pair is listed letters-first so that its expected indices also prove the sort.
    const QList<DeviceInfo> pair{{letters, std::nullopt, std::nullopt}, {digits, std::nullopt, std::nullopt}};

    const struct {
        const char* what;
        QUuid device;
        QList<DeviceInfo> all;
        std::optional<int> index;
    } cases[] = {
        {"no devices", id(1), {}, std::nullopt},
        {"one device", id(1), {{id(1), std::nullopt, std::nullopt}}, std::nullopt},
        {"one device listed twice", id(1), {{id(1), std::nullopt, std::nullopt}, {id(1), QStringLiteral("Mac"), std::nullopt}}, std::nullopt},
        {"first of two", digits, pair, 0},
        {"second of two", letters, pair, 1},
        {"sixth of seven", id(6), seven, 5},
        {"seventh of seven wraps", id(7), seven, 0},
        {"missing from the list", id(99), pair, 0},
    };
    // The rows check these rules. Fewer than two distinct devices give no index, and a device
    // listed twice counts once. The sixth of seven gets index 5, the seventh wraps back to 0
    // because the palette has six colours, and a device missing from the list gets 0.
    for (const auto& c : cases)
        EXPECT_EQ(deviceColorIndex(c.device, c.all), c.index) << c.what;
    // Only the first two palette entries are pinned, as a check on the palette's order.
    EXPECT_EQ(devicePalette().first(), QStringLiteral("4A7BC7"));
    EXPECT_EQ(devicePalette().at(1), QStringLiteral("8B5DC7"));
}

// firstWord keeps the text before the first space, so a leading space yields "". Initials are the
// upper-cased first letters of the first two words, so "maya lopez garcia" gives ML. A single word
// gives its first two letters, and "J" gives J. A double space makes the second word empty, so
// "Two  Spaces" gives only T. Accented letters are upper-cased too.
TEST(Names, FirstWordAndInitials)
{
    const struct {
        const char* name;
        const char* first;
        const char* initials;
    } cases[] = {
        {"Maya Lopez", "Maya", "ML"},
        {"maya lopez garcia", "maya", "ML"},
        {"Sam", "Sam", "SA"},
        {"J", "J", "J"},
        {"", "", ""},
        {"Partner", "Partner", "PA"},
        {" Leading", "", "L"},
        {"Two  Spaces", "Two", "T"},
        {"Zoë Émile", "Zoë", "ZÉ"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(firstWord(QString::fromUtf8(c.name)), QString::fromUtf8(c.first)) << c.name;
        EXPECT_EQ(nameInitials(QString::fromUtf8(c.name)), QString::fromUtf8(c.initials)) << c.name;
    }
}

TEST(NoteLists, ExplanationsAndTheCurrentUsersConversation)
{
    // 1 owns the alert; 2 and 3 are partners; the current user is 2.
    const QList<AlertNote> notes{note(1, 1, std::nullopt, 1), note(2, 2, 1, 2), note(3, 1, 2, 3), note(4, 3, 1, 4),
                                 note(5, 1, 3, 5), note(6, 1, std::nullopt, 6)};
    // Explanations are the notes without a recipient: notes 1 and 6, kept in input order.
    EXPECT_EQ(ids(explanationNotes(notes)), (QStringList{"note 1", "note 6"}));
    const QString me = uuidText(id(2));
    // Only the notes between user 2 and the owner count, in either direction. Notes 4 and 5 belong
    // to partner 3.
    EXPECT_EQ(ids(conversationNotes(notes, me)), (QStringList{"note 2", "note 3"}));
    // Matching ignores case, so a lower-case user id finds the same notes.
    EXPECT_EQ(ids(conversationNotes(notes, me.toLower())), (QStringList{"note 2", "note 3"}));
    // With no current user there is no conversation at all.
    EXPECT_TRUE(conversationNotes(notes, QString()).isEmpty());
    // A note is one's own when its sender matches the user id regardless of case. An empty user id
    // owns nothing.
    EXPECT_TRUE(isOwnNote(notes[1], me.toLower()));
    EXPECT_FALSE(isOwnNote(notes[0], QString()));
}

TEST(PartnerThreads, GroupByTheOtherPartyOrderedByTimeThenName)
{
    const QString owner = uuidText(id(1));
    const QHash<QUuid, QString> names{{id(2), QStringLiteral("bea")}, {id(3), QStringLiteral("Zed")},
                                      {id(4), QStringLiteral("Partner")}, {id(5), QStringLiteral("Partner")}};
    // Ids without a known name, the owner's among them, fall back to "Partner".
    auto name = [&](const QUuid& user) { return names.value(user, QStringLiteral("Partner")); };

    // The owner's note to 3 at 09:03 and 3's own note at 09:01 that arrived later (live).
    const QList<AlertNote> notes{note(1, 1, std::nullopt, 0), note(2, 1, 3, 3), note(3, 3, 1, 1), note(4, 2, 1, 2),
                                 note(5, 5, 1, 5), note(6, 1, 4, 6)};
    // The owner's notes join the thread of their recipient and a partner's notes join the thread
    // of their sender. Note 1 has no recipient and so joins no thread. That leaves four threads,
    // for partners 2, 3, 4 and 5.
    const QList<PartnerThread> threads = partnerThreads(notes, owner, name);
    ASSERT_EQ(threads.size(), 4);
    // Upper case sorts before lower case; equal names keep the order they first appear in.
    EXPECT_EQ(threads[0].partnerId, id(5));
    EXPECT_EQ(threads[1].partnerId, id(4));
    EXPECT_EQ(threads[2].partnerName, QStringLiteral("Zed"));
    // Within a thread, notes follow createdAt and not arrival order. Note 3 at minute 1 comes
    // before note 2 at minute 3.
    EXPECT_EQ(ids(threads[2].notes), (QStringList{"note 3", "note 2"}));
    EXPECT_EQ(threads[3].partnerName, QStringLiteral("bea"));
    EXPECT_EQ(ids(threads[3].notes), QStringList{"note 4"});

    // Without a current user, the owner's own replies form a thread under the owner's id.
    const QList<PartnerThread> anonymous = partnerThreads(notes, QString(), name);
    // The check is only that such a thread exists, not where it sorts.
    EXPECT_TRUE(std::any_of(anonymous.begin(), anonymous.end(), [](const PartnerThread& t) { return t.partnerId == id(1); }));
}

TEST(NoteTitles, ByWhoWroteAndToWhom)
{
    // The first flag turns the name into "You". The second flag adds "added an explanation".
    EXPECT_EQ(noteTitle(true, true, QStringLiteral("You")), QStringLiteral("You added an explanation"));
    EXPECT_EQ(noteTitle(true, false, QStringLiteral("You")), QStringLiteral("You"));
    EXPECT_EQ(noteTitle(false, true, QStringLiteral("Maya")), QStringLiteral("Maya added an explanation"));
    EXPECT_EQ(noteTitle(false, false, QStringLiteral("Maya")), QStringLiteral("Maya"));
    // A name that contains %1 is kept as written, so the name is never treated as a format
    // pattern.
    EXPECT_EQ(noteTitle(false, true, QStringLiteral("50%1")), QStringLiteral("50%1 added an explanation"));
}

TEST(RespondAvatar, TheRecipientOfTheSameNameElseInitials)
{
    const QList<RecipientInfo> recipients{{QStringLiteral("maya"), QStringLiteral("fox"), QStringLiteral("ML"), true},
                                          {QStringLiteral("Maya"), QStringLiteral("cat"), QStringLiteral("MA"), true},
                                          {QStringLiteral("Maya"), QStringLiteral("owl"), QStringLiteral("MX"), false}};
    // The name must match exactly, so lower-case "maya" is passed over and the cat/MA recipient
    // answers. With no match there is no avatar, and the initials come from the name itself, as in
    // PA and J.
    EXPECT_EQ(respondAvatar(QStringLiteral("Maya"), recipients), (RespondAvatar{QStringLiteral("cat"), QStringLiteral("MA")}));
    EXPECT_EQ(respondAvatar(QStringLiteral("Partner"), recipients), (RespondAvatar{std::nullopt, QStringLiteral("PA")}));
    EXPECT_EQ(respondAvatar(QStringLiteral("J"), {}), (RespondAvatar{std::nullopt, QStringLiteral("J")}));
}

TEST(FeedItemMaps, RoundTripWhatTheViewsReadBack)
{
    ActivityFeedItem item;
    item.alert = alert("domain_toggled", "Blocked x.example [Mac]", "x.example");
    item.alert.userId = id(9);
    item.alert.createdAt = QDateTime(QDate(2026, 3, 1), QTime(9, 0), Qt::UTC);
    item.actorName = QStringLiteral("You");
    item.recipients = {{QStringLiteral("Maya"), std::nullopt, QStringLiteral("MA"), false}};
    item.deviceInfo = DeviceInfo{id(7), std::nullopt, QStringLiteral("ios")};
    // feedItemToVariant produces the map that the views read, and every check that follows reads
    // parts of it back.
    const QVariantMap map = feedItemToVariant(item);

    const QuelmoAlert back = alertFromVariant(map.value(QStringLiteral("alert")).toMap());
    EXPECT_EQ(back.id, item.alert.id);
    EXPECT_EQ(back.userId, item.alert.userId);
    EXPECT_EQ(back.message, item.alert.message);
    // A service name that was never set reads back as absent, not as an empty string.
    EXPECT_EQ(back.serviceName, std::nullopt);
    EXPECT_EQ(back.createdAt, item.alert.createdAt);
    EXPECT_EQ(recipientsFromVariant(map.value(QStringLiteral("recipients")).toList()), item.recipients);
    EXPECT_EQ(deviceInfoFromVariant(map.value(QStringLiteral("deviceInfo"))), item.deviceInfo);
    // An empty QVariant means no device.
    EXPECT_EQ(deviceInfoFromVariant(QVariant()), std::nullopt);

    const auto whole = feedItemFromVariant(map);
    ASSERT_TRUE(whole);
    // A full round trip must give back the identical map.
    EXPECT_EQ(feedItemToVariant(*whole), map);
    // A map without an alert is rejected.
    EXPECT_FALSE(feedItemFromVariant({{QStringLiteral("actorName"), QStringLiteral("You")}}));
}

// Cutoffs traced from the table: under a minute, or in the future, reads "just now". 29 days gives
// 4 weeks because 29/7 truncates to 4. 364 days gives 12 months by 364/30. 800 days gives 2 years
// by 800/365. Units of one drop the plural "s".
TEST(RelativeDateText, InWordsWithPlurals)
{
    const QDateTime now(QDate(2026, 3, 18), QTime(12, 0), Qt::UTC);
    const struct {
        qint64 secondsAgo;
        const char* text;
    } cases[] = {
        {-600, "just now"},         {59, "just now"},          {60, "1 minute ago"},    {150, "2 minutes ago"},
        {3600, "1 hour ago"},       {86399, "23 hours ago"},   {86400, "1 day ago"},    {6 * 86400, "6 days ago"},
        {7 * 86400, "1 week ago"},  {29 * 86400, "4 weeks ago"}, {30 * 86400, "1 month ago"},
        {364 * 86400, "12 months ago"}, {365 * 86400, "1 year ago"}, {800 * 86400, "2 years ago"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relativeDateText(now.addSecs(-c.secondsAgo), now), QString::fromLatin1(c.text)) << c.secondsAgo;
}

TEST(FeedItemMaps, ReadFromJsonWithTheDateAsADate)
{
    // The timestamp carries microseconds and a zero offset. It must come back as a UTC QDateTime
    // holding 250 milliseconds, and a JSON null message must come back as nullopt.
    const auto item = feedItemFromJson(R"({"id":"A","alert":{"id":"5A2D6C3E-0B1F-4E4B-9C51-7A8F2D3E4B10",)"
                                       R"("createdAt":"2026-03-01T09:30:00.250000+00:00","message":null},"actorName":"You"})");
    ASSERT_TRUE(item);
    const QuelmoAlert alert = alertFromVariant(item->value(QStringLiteral("alert")).toMap());
    EXPECT_EQ(alert.createdAt, QDateTime(QDate(2026, 3, 1), QTime(9, 30, 0, 250), Qt::UTC));
    EXPECT_EQ(alert.message, std::nullopt);
    EXPECT_EQ(item->value(QStringLiteral("actorName")).toString(), QStringLiteral("You"));
    // An empty input, an array, an object without an alert, an alert that is not an object and
    // text that is not JSON are all rejected.
    for (const char* bad : {"", "[]", "{\"id\":\"A\"}", "{\"alert\":3}", "not json"})
        EXPECT_FALSE(feedItemFromJson(bad)) << bad;
}
