#pragma once

#include "Json.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>
#include <utility>

namespace quelmo {

// When a blocklist entry blocks: always, or on some days of the week between two times of day in
// a time zone. The one record with camel-case keys. All five keys are required and always
// written; days keep the writer's order (only the summaries sort them).
struct BlockSchedule {
    enum class ScheduleType { always, scheduled };

    ScheduleType type = ScheduleType::always;
    QList<qint64> days; // 0 Sunday … 6 Saturday
    QString startTime;  // "HH:mm"
    QString endTime;
    QString timezone;

    static BlockSchedule decode(const Json& json);
    Json encode() const;

    // "ALWAYS", or the day part, a blank and the two times: "M-F 9A-5P".
    QString scheduleSummary() const;
    // "DAILY", "M-F", "S-S", a run such as "T-T", else the day letters joined by ",".
    QString daysSummary() const;
    // The summary in words, for a screen reader: "always", "Monday to Friday, 9 AM to 5 PM",
    // "every day, 10:07 AM to 5 PM", "Monday, Wednesday and Friday, …".
    QString spokenSummary() const;
    // "17:30" gives "5:30P"; text that is not exactly two integers comes back unchanged.
    static QString formatTime(QStringView time);
    // The hour and minute of a time text: the pieces between colons (empty ones skipped) that
    // read as base-10 integers, when exactly two do. No range check: "25:70" gives 25 and 70.
    static std::optional<std::pair<qint64, qint64>> timeComponents(QStringView time);

    bool operator==(const BlockSchedule&) const = default;
};

QString rawValue(BlockSchedule::ScheduleType type);
std::optional<BlockSchedule::ScheduleType> scheduleTypeFromRawValue(QStringView text);
size_t qHash(BlockSchedule::ScheduleType type, size_t seed = 0);

} // namespace quelmo
