#pragma once

#include <Models/PartnerSummary.h>
#include <Models/Partnership.h>

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QUuid>

#include <QCoroTask>

#include <optional>

namespace quelmo {

class BackendClient;

// Summaries keyed by the partnership's id (never by the person's user id).
using PartnerSummaryMap = QHash<QUuid, PartnerSummary>;

// One batch of four queries for every person the user watches (their devices, active rules,
// active services and the 20 newest tunnel alerts of them all), turned into one summary per
// watched partnership. None when nobody is watched (nothing is sent) or when a query failed.
QCoro::Task<std::optional<PartnerSummaryMap>> loadPartnerSummaries(BackendClient& client,
                                                                   QList<PartnershipDisplay> partnerships);

// The compact protection time of partner cards and lists: "1 MIN" (also for a moment in the
// future), "59 MIN", "1H 0 MIN", "23H 59 MIN", "1D 0H", "11D 13H".
QString elapsedText(const QDateTime& since, const QDateTime& now = QDateTime::currentDateTimeUtc());
// The same span in words, for a screen reader: "42 days 0 hours", "1 hour 5 minutes".
QString elapsedWords(const QDateTime& since, const QDateTime& now = QDateTime::currentDateTimeUtc());

} // namespace quelmo
