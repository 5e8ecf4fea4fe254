/*
 * Pure helpers that turn alert and note data into what the screens show: relative times, tint
 * roles, one event line per alert and its spoken words, a device's color slot, names and initials,
 * and a note thread split into explanations, the user's conversation and per-partner threads.
 * alertEventLine picks a line kind from the alert type; for domain and service alerts listLine
 * fills it through actionVerb, bracketedDetail and scheduleDetail, and eventLineWords flattens any
 * line into comma-joined text. Nothing keeps state between calls apart from the constant type
 * lists and palette.
 */
#include "AlertRules.h"

#include <Models/Json.h>
#include <Models/PersonName.h>

#include <QSet>

#include <algorithm>

namespace quelmo {

namespace {

// The four alert types of each family; alertEventLine takes the family path only when the alert
// also carries the domain or service name.
const QStringList domainTypes{QStringLiteral("domain_blocked"), QStringLiteral("domain_unblocked"),
                              QStringLiteral("domain_toggled"), QStringLiteral("domain_scheduled")};
const QStringList serviceTypes{QStringLiteral("service_blocked"), QStringLiteral("service_unblocked"),
                               QStringLiteral("service_toggled"), QStringLiteral("service_scheduled")};

// The "from" state is always the opposite of "to": switchedOn true gives OFF to ON, false gives ON
// to OFF.
AlertEventLine stateChange(const QString& title, bool switchedOn, const QString& symbol, const QString& role)
{
    AlertEventLine line;
    line.kind = AlertEventLine::Kind::StateChange;
    line.title = title;
    line.from = switchedOn ? QStringLiteral("OFF") : QStringLiteral("ON");
    line.to = switchedOn ? QStringLiteral("ON") : QStringLiteral("OFF");
    line.symbol = symbol;
    line.stateRole = role;
    return line;
}

// `family` is the type prefix, so with "domain" the detail comes from the message's brackets for
// "domain_toggled" and from the schedule text for "domain_scheduled"; blocked and unblocked alerts
// get no detail.
AlertEventLine listLine(AlertEventLine::Kind kind, const QuelmoAlert& alert, const QString& name, const QString& family)
{
    AlertEventLine line;
    line.kind = kind;
    line.verb = actionVerb(alert);
    line.name = name;
    line.faviconUrl = alert.faviconUrl;
    if (alert.alertType == family + QStringLiteral("_toggled"))
        line.detail = bracketedDetail(alert.message);
    else if (alert.alertType == family + QStringLiteral("_scheduled"))
        line.detail = scheduleDetail(alert, name);
    return line;
}

} // namespace

// Each unit is the count truncated; for example 5400 seconds passes the minute test, is under a
// day, and gives 5400 / 3600 = 1, "1h". Months are 30-day blocks, so 2592000 seconds gives "1mo".
// A negative count lands in "now".
QString relativeTime(const QDateTime& date, const QDateTime& now)
{
    // Whole seconds, truncated toward zero; a date in the future gives a negative count.
    const qint64 seconds = date.msecsTo(now) / 1000;
    if (seconds < 60)
        return QStringLiteral("now");
    if (seconds < 3600)
        return QString::number(seconds / 60) + QLatin1Char('m');
    if (seconds < 86400)
        return QString::number(seconds / 3600) + QLatin1Char('h');
    if (seconds < 2592000)
        return QString::number(seconds / 86400) + QLatin1Char('d');
    return QString::number(seconds / 2592000) + QStringLiteral("mo");
}

// The plural "s" is added whenever the count is not 1. Weeks cover 7 to 29 days (29 days gives 4
// weeks), months are 30 days long and cover up to 364 days (364 days gives "12 months ago"), and
// years are 365 days.
QString relativeDateText(const QDateTime& date, const QDateTime& now)
{
    const qint64 seconds = date.msecsTo(now) / 1000;
    auto ago = [](qint64 count, const char* unit) {
        return QStringLiteral("%1 %2%3 ago").arg(count).arg(QLatin1String(unit)).arg(count == 1 ? "" : "s");
    };
    if (seconds < 60)
        return QStringLiteral("just now");
    if (seconds < 3600)
        return ago(seconds / 60, "minute");
    if (seconds < 86400)
        return ago(seconds / 3600, "hour");
    if (seconds < 7 * 86400)
        return ago(seconds / 86400, "day");
    if (seconds < 30 * 86400)
        return ago(seconds / (7 * 86400), "week");
    if (seconds < 365 * 86400)
        return ago(seconds / (30 * 86400), "month");
    return ago(seconds / (365 * 86400), "year");
}

// False when the alert has no owner or the signed-in id does not parse as a UUID.
bool isOwnAlert(const std::optional<QUuid>& alertUserId, const QString& signedInUserId)
{
    const auto me = parseUuid(signedInUserId);
    return alertUserId && me && *alertUserId == *me;
}

// Returns a tint role name; every type other than the tunnel and uninstall ones falls to
// "textTertiary".
QString alertTint(const QString& alertType)
{
    if (alertType == QLatin1String("tunnel_enabled"))
        return QStringLiteral("accent");
    if (alertType == QLatin1String("tunnel_disabled") || alertType == QLatin1String("app_uninstalled"))
        return QStringLiteral("danger");
    return QStringLiteral("textTertiary");
}

// Checks run in this order, so a domain or service type without its name skips to the message
// fallback; an alert matching nothing and carrying no message gives a default line, which
// eventLineWords turns into "".
AlertEventLine alertEventLine(const QuelmoAlert& alert)
{
    const QString& type = alert.alertType;
    if (type == QLatin1String("tunnel_enabled"))
        return stateChange(QStringLiteral("Protection"), true, QStringLiteral("shield.checkmark.fill"), QStringLiteral("accent"));
    if (type == QLatin1String("tunnel_disabled"))
        return stateChange(QStringLiteral("Protection"), false, QStringLiteral("shield.slash.fill"), QStringLiteral("danger"));
    if (type == QLatin1String("app_uninstalled")) {
        AlertEventLine line;
        line.kind = AlertEventLine::Kind::Uninstalled;
        line.title = QStringLiteral("App Uninstalled");
        return line;
    }
    if (domainTypes.contains(type) && alert.domain)
        return listLine(AlertEventLine::Kind::Domain, alert, *alert.domain, QStringLiteral("domain"));
    if (serviceTypes.contains(type) && alert.serviceName)
        return listLine(AlertEventLine::Kind::Service, alert, *alert.serviceName, QStringLiteral("service"));
    // Safe-search lines carry the service name and favicon but no title or symbol.
    if ((type == QLatin1String("safesearch_enabled") || type == QLatin1String("safesearch_disabled")) && alert.serviceName) {
        const bool enabled = type == QLatin1String("safesearch_enabled");
        AlertEventLine line;
        line.kind = AlertEventLine::Kind::SafeSearch;
        line.name = *alert.serviceName;
        line.faviconUrl = alert.faviconUrl;
        line.from = enabled ? QStringLiteral("OFF") : QStringLiteral("ON");
        line.to = enabled ? QStringLiteral("ON") : QStringLiteral("OFF");
        return line;
    }
    if (type == QLatin1String("lockdown_enabled"))
        return stateChange(QStringLiteral("Lockdown"), true, QStringLiteral("lock.fill"), QStringLiteral("warning"));
    if (type == QLatin1String("lockdown_disabled"))
        return stateChange(QStringLiteral("Lockdown"), false, QStringLiteral("lock.open.fill"), QStringLiteral("textSecondary"));
    if (alert.message) {
        AlertEventLine line;
        line.kind = AlertEventLine::Kind::Message;
        line.message = *alert.message;
        return line;
    }
    return {};
}

// Empty parts are dropped before joining, so a domain line without detail reads "verb, name" and a
// None line gives an empty string.
QString eventLineWords(const AlertEventLine& line)
{
    const auto change = [&line] { return line.from + QStringLiteral(" to ") + line.to; };
    QStringList words;
    switch (line.kind) {
    case AlertEventLine::Kind::StateChange:
        words = {line.title, change()};
        break;
    case AlertEventLine::Kind::Uninstalled:
        words = {line.title};
        break;
    case AlertEventLine::Kind::Domain:
    case AlertEventLine::Kind::Service:
        words = {line.verb, line.name, line.detail.value_or(QString())};
        break;
    case AlertEventLine::Kind::SafeSearch:
        words = {line.name, QStringLiteral("SAFE MODE"), change()};
        break;
    case AlertEventLine::Kind::Message:
        words = {line.message};
        break;
    case AlertEventLine::Kind::None:
        break;
    }
    words.removeAll(QString());
    return words.join(QStringLiteral(", "));
}

// For toggled types the verb comes from the message: "Blocked" only when it starts with that word,
// else "Unblocked", including when there is no message. Types in no family give an empty verb.
QString actionVerb(const QuelmoAlert& alert)
{
    const QString& type = alert.alertType;
    if (type.endsWith(QLatin1String("_unblocked")))
        return QStringLiteral("Unblocked");
    if (type.endsWith(QLatin1String("_blocked")))
        return QStringLiteral("Blocked");
    if (type.endsWith(QLatin1String("_scheduled")))
        return QStringLiteral("Scheduled");
    if (type.endsWith(QLatin1String("_toggled")))
        return alert.message && alert.message->startsWith(QLatin1String("Blocked")) ? QStringLiteral("Blocked")
                                                                                   : QStringLiteral("Unblocked");
    return {};
}

// Uses the first '[' and the first ']': "x [2h] [3h]" gives "2h", "[]" gives an empty string
// rather than none, and a ']' before the first '[' gives none.
std::optional<QString> bracketedDetail(const std::optional<QString>& message)
{
    if (!message)
        return std::nullopt;
    const qsizetype open = message->indexOf(QLatin1Char('['));
    const qsizetype close = message->indexOf(QLatin1Char(']'));
    if (open < 0 || close < 0 || open > close)
        return std::nullopt;
    return message->mid(open + 1, close - open - 1);
}

// Strips a leading "Scheduled <name> " to keep just the schedule, maps "Set <name> to ..." to
// "ALWAYS", and otherwise returns the whole message unchanged.
std::optional<QString> scheduleDetail(const QuelmoAlert& alert, const QString& name)
{
    if (!alert.message)
        return std::nullopt;
    const QString& message = *alert.message;
    const QString scheduled = QStringLiteral("Scheduled ") + name + QLatin1Char(' ');
    if (message.startsWith(scheduled))
        return message.mid(scheduled.size());
    if (message.startsWith(QStringLiteral("Set ") + name + QStringLiteral(" to ")))
        return QStringLiteral("ALWAYS");
    return message;
}

// Fewer than two distinct devices means no color. An id missing from the list gets position 0
// through the max with -1. With eight devices, sorted position 7 gives 7 % 6 = 1.
std::optional<int> deviceColorIndex(const QUuid& deviceId, const QList<DeviceInfo>& allDeviceInfos)
{
    QSet<QString> distinct;
    for (const DeviceInfo& info : allDeviceInfos)
        distinct.insert(uuidText(info.deviceId));
    if (distinct.size() < 2)
        return std::nullopt;
    // Upper-case canonical text sorts like the id's 16 bytes read as one number.
    QStringList sorted(distinct.begin(), distinct.end());
    std::sort(sorted.begin(), sorted.end());
    const qsizetype position = std::max<qsizetype>(sorted.indexOf(uuidText(deviceId)), 0);
    return int(position % devicePalette().size());
}

// Six hex colors; deviceColorIndex wraps its position modulo this size.
const QStringList& devicePalette()
{
    static const QStringList palette{QStringLiteral("4A7BC7"), QStringLiteral("8B5DC7"), QStringLiteral("C77A2F"),
                                     QStringLiteral("2F9BAF"), QStringLiteral("C75A8B"), QStringLiteral("5A6BC7")};
    return palette;
}

// Cuts at the first space only; a name beginning with a space gives an empty string.
QString firstWord(const QString& name)
{
    const qsizetype space = name.indexOf(QLatin1Char(' '));
    return space < 0 ? name : name.left(space);
}

// Two or more space-separated parts use the leading character of the first two, upper-cased; a
// double space makes the second part empty, so only one character comes from the parts. A single
// word uses its two leading characters.
QString nameInitials(const QString& name)
{
    const QStringList parts = name.split(QLatin1Char(' '));
    if (parts.size() >= 2)
        return (leadingCharacters(parts.at(0), 1) + leadingCharacters(parts.at(1), 1)).toUpper();
    return leadingCharacters(name, 2).toUpper();
}

// An empty current id never matches; otherwise the sender's key is compared with the lower-cased
// id.
bool isOwnNote(const AlertNote& note, const QString& currentUserId)
{
    return !currentUserId.isEmpty() && userKey(note.senderId) == currentUserId.toLower();
}

// Explanations are the notes with no recipient, kept in their given order.
QList<AlertNote> explanationNotes(const QList<AlertNote>& notes)
{
    QList<AlertNote> out;
    std::copy_if(notes.begin(), notes.end(), std::back_inserter(out), [](const AlertNote& note) { return !note.recipientId; });
    return out;
}

// Only directed notes the current user sent or received, in their given order; no user gives an
// empty list.
QList<AlertNote> conversationNotes(const QList<AlertNote>& notes, const QString& currentUserId)
{
    const QString me = currentUserId.toLower();
    QList<AlertNote> out;
    if (me.isEmpty())
        return out;
    std::copy_if(notes.begin(), notes.end(), std::back_inserter(out), [&](const AlertNote& note) {
        return note.recipientId && (userKey(note.senderId) == me || userKey(*note.recipientId) == me);
    });
    return out;
}

// The partner is the recipient of the current user's own notes and the sender of any other note.
// Threads are created in first-seen order and displayName is asked once per partner; each thread's
// notes are then stable-sorted by creation time and the threads by partner name, so equal names
// keep first-seen order.
QList<PartnerThread> partnerThreads(const QList<AlertNote>& notes, const QString& currentUserId,
                                    const std::function<QString(const QUuid&)>& displayName)
{
    QList<PartnerThread> threads;
    QHash<QUuid, qsizetype> positions;
    for (const AlertNote& note : notes) {
        if (!note.recipientId)
            continue;
        const QUuid partner = isOwnNote(note, currentUserId) ? *note.recipientId : note.senderId;
        auto it = positions.constFind(partner);
        if (it == positions.constEnd()) {
            it = positions.insert(partner, threads.size());
            threads.append({partner, displayName(partner), {}});
        }
        threads[*it].notes.append(note);
    }
    for (PartnerThread& thread : threads)
        std::stable_sort(thread.notes.begin(), thread.notes.end(),
                         [](const AlertNote& a, const AlertNote& b) { return a.createdAt < b.createdAt; });
    std::stable_sort(threads.begin(), threads.end(),
                     [](const PartnerThread& a, const PartnerThread& b) { return a.partnerName < b.partnerName; });
    return threads;
}

// Four titles: "You", "You added an explanation", the sender's name, or "<name> added an
// explanation".
QString noteTitle(bool mine, bool explanation, const QString& senderName)
{
    if (mine)
        return explanation ? QStringLiteral("You added an explanation") : QStringLiteral("You");
    return explanation ? QStringLiteral("%1 added an explanation").arg(senderName) : senderName;
}

// The first recipient whose name equals the partner's exactly supplies the avatar and initials;
// with no match there is no avatar and the initials are the name's two leading characters,
// upper-cased.
RespondAvatar respondAvatar(const QString& partnerName, const QList<RecipientInfo>& recipients)
{
    for (const RecipientInfo& recipient : recipients) {
        if (recipient.name == partnerName)
            return {recipient.avatarId, recipient.initials};
    }
    return {std::nullopt, leadingCharacters(partnerName, 2).toUpper()};
}

} // namespace quelmo
