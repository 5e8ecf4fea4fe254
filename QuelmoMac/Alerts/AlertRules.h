#pragma once

// The pure rules of alerts and their notes: how old an alert looks, what its one-line statement
// says, which colour a device gets, and how notes fall into explanations and private threads.
// Colours are named by their theme role ("accent", "danger", …) so the views pick the value of
// the current appearance.

#include <Models/Alerts.h>
#include <Models/DeviceOrdering.h>
#include <Models/Feed.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <functional>
#include <optional>

namespace quelmo {

// The compact age of `date` at `now`: "now" under a minute (and for dates in the future), else
// whole minutes, hours, days or 30-day months followed by "m", "h", "d" or "mo".
QString relativeTime(const QDateTime& date, const QDateTime& now);

// The age of an alert in words, for the head of its screen: "just now", "5 minutes ago",
// "1 hour ago", "3 days ago", "2 weeks ago", "4 months ago", "1 year ago".
QString relativeDateText(const QDateTime& date, const QDateTime& now);

// Whether an alert is the signed-in user's own, decided by user id and never by the name shown:
// an alert of a partner whose name reads "You" is the partner's. False without either id.
bool isOwnAlert(const std::optional<QUuid>& alertUserId, const QString& signedInUserId);

// The theme role of an alert's status dot and tint: "accent" for protection switched on,
// "danger" for protection switched off or the application removed, else "textTertiary".
QString alertTint(const QString& alertType);

// The one-line statement of an alert, as data for the view that draws it.
struct AlertEventLine {
    enum class Kind { None, StateChange, Uninstalled, Domain, Service, SafeSearch, Message };
    Kind kind = Kind::None;

    // StateChange: "Protection" or "Lockdown", the states before and after, the new state's
    // symbol and theme role. SafeSearch: the states before and after.
    QString title;
    QString from;
    QString to;
    QString symbol;
    QString stateRole;

    // Domain and Service: the verb, the chip's name and the optional detail after it.
    // SafeSearch: the search engine's name. Message: the alert's message.
    QString verb;
    QString name;
    std::optional<QString> detail;
    std::optional<QString> faviconUrl;
    QString message;

    bool operator==(const AlertEventLine&) const = default;
};

AlertEventLine alertEventLine(const QuelmoAlert& alert);
// The line in words, in the order it is drawn, for a screen reader: "Protection, ON to OFF",
// "Blocked, example.com", "Google, SAFE MODE, OFF to ON".
QString eventLineWords(const AlertEventLine& line);
// The verb of a domain or service line: "Blocked", "Unblocked" or "Scheduled".
QString actionVerb(const QuelmoAlert& alert);
// The text between the first "[" and the first "]" of the message, when "[" comes first.
std::optional<QString> bracketedDetail(const std::optional<QString>& message);
// What a schedule change says after the name: the schedule's summary, "ALWAYS", or the message.
std::optional<QString> scheduleDetail(const QuelmoAlert& alert, const QString& name);

// The position of a device in the palette of six device colours: the distinct devices of the
// feed in ascending id order, wrapped at six. None when the feed has fewer than two devices: the
// indicator is then drawn in the neutral colour.
std::optional<int> deviceColorIndex(const QUuid& deviceId, const QList<DeviceInfo>& allDeviceInfos);
// The six device colours, hexadecimal, the same in both appearances.
const QStringList& devicePalette();

// Names of the people of a note thread.
// The part of a display name before its first space (the whole name without one).
QString firstWord(const QString& name);
// Two upper-case initials: the first letters of the first two space-separated parts (an empty
// part gives nothing), else the first two characters of the name.
QString nameInitials(const QString& name);

// A user id is written as the key of the name maps by `userKey` (Models/DeviceOrdering.h).

// The current user's own note: its sender is `currentUserId` (compared without case). With no
// current user no note is the user's.
bool isOwnNote(const AlertNote& note, const QString& currentUserId);
// Notes without a recipient: what the alert's owner explained to every partner, in thread order.
QList<AlertNote> explanationNotes(const QList<AlertNote>& notes);
// Addressed notes that the current user sent or received, in thread order.
QList<AlertNote> conversationNotes(const QList<AlertNote>& notes, const QString& currentUserId);

// The private thread between the alert's owner and one partner.
struct PartnerThread {
    QUuid partnerId;
    QString partnerName;
    QList<AlertNote> notes; // oldest first

    bool operator==(const PartnerThread&) const = default;
};

// Addressed notes grouped by the other party (the recipient of the user's own notes, the sender
// of the others), each thread oldest first, the threads in ascending order of their names
// (character codes, case-sensitive); threads of the same name keep the order they first appear.
QList<PartnerThread> partnerThreads(const QList<AlertNote>& notes, const QString& currentUserId,
                                    const std::function<QString(const QUuid&)>& displayName);

// The title above a note: "You added an explanation", "You", the sender's name followed by
// " added an explanation", or the sender's name.
QString noteTitle(bool mine, bool explanation, const QString& senderName);

// The avatar of the "RESPOND TO" button of a thread: the first recipient of the alert named
// exactly like the partner, else no avatar and the name's first two characters, upper case.
struct RespondAvatar {
    std::optional<QString> avatarId;
    QString initials;

    bool operator==(const RespondAvatar&) const = default;
};
RespondAvatar respondAvatar(const QString& partnerName, const QList<RecipientInfo>& recipients);

} // namespace quelmo
