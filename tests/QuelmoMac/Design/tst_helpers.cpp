#include "DesignHelpers.h"
#include "SymbolIcon.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

TEST(AddedTimestamp, FollowsLocaleAndZone)
{
    const QDateTime moment(QDate(2026, 3, 18), QTime(16, 41), QTimeZone::utc());
    const auto added = [&](const char* locale, const char* zone) {
        return formatAddedTimestamp(moment, QLocale(locale), QTimeZone(zone)).toStdString();
    };
    EXPECT_EQ(added("en_US", "America/New_York"), "Mar 18, 2026, 12:41 PM");
    EXPECT_EQ(added("de_DE", "Europe/Berlin"), "18. März 2026, 17:41");
    EXPECT_EQ(added("en_GB", "Asia/Tokyo"), "19 Mar 2026, 01:41");
}

TEST(ScheduleBadgeText, SaysAlwaysUnlessScheduled)
{
    EXPECT_EQ(scheduleBadgeText(std::nullopt), "ALWAYS");
    BlockSchedule schedule{BlockSchedule::ScheduleType::always, {1, 2, 3, 4, 5}, "09:00", "17:00", "Europe/Berlin"};
    EXPECT_EQ(scheduleBadgeText(schedule), "ALWAYS");
    schedule.type = BlockSchedule::ScheduleType::scheduled;
    EXPECT_EQ(scheduleBadgeText(schedule), "M-F 9A-5P");
}

TEST(Icons, EverySymbolTheViewsNameIsDrawn)
{
    // Names the shared views use, the sidebar's and a few of the screens'.
    QStringList names{"house", "shield.slash", "person.2", "line.3.horizontal.decrease", "gearshape",
                      "xmark.circle.fill", "checkmark.circle.fill", "lock.shield.fill", "g.circle.fill"};
    const QRegularExpression used(QStringLiteral("name: \"([a-z0-9.]+)\""));
    QDirIterator qml(QStringLiteral(":/qt/qml/Quelmo/Design"), {QStringLiteral("*.qml")});
    while (qml.hasNext()) {
        QFile file(qml.next());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        for (const auto& match : used.globalMatch(QString::fromUtf8(file.readAll())))
            names << match.captured(1);
    }
    Icons icons;
    for (const QString& name : names) {
        ASSERT_TRUE(icons.has(name)) << name.toStdString();
        EXPECT_TRUE(icons.source(name).toString().startsWith("qrc:/quelmo/icons/"));
    }
    for (const QString& name : icons.names()) {
        QSvgRenderer renderer(Icons::svg(name, Qt::red, 500));
        EXPECT_TRUE(renderer.isValid()) << name.toStdString();
    }
    EXPECT_FALSE(icons.has("no.such.symbol"));
    EXPECT_TRUE(Icons::svg("no.such.symbol", Qt::red, 400).isEmpty());
}

TEST(Icons, DrawInTheGivenColourAndWeight)
{
    const QByteArray light = Icons::svg("chevron.left", QColor(0x2B, 0x5E, 0x49), 300);
    const QByteArray bold = Icons::svg("chevron.left", QColor(0x2B, 0x5E, 0x49), 700);
    EXPECT_TRUE(light.contains("#2b5e49"));
    EXPECT_FALSE(light.contains("currentColor"));
    EXPECT_NE(light, bold);
}

} // namespace
