// The partners screens' pure rules: the protection time text, the texts of a failed add and the
// alert route.
#include <Partners/PartnerSummaries.h>
#include <Partners/PartnersViewModel.h>

#include <gtest/gtest.h>

using namespace quelmo;

// Minutes are floored but never shown below 1, so 119 s gives "1 MIN" and a future time (-500)
// also gives "1 MIN". At a day and beyond, minutes are dropped: 1000000 s is 11 days plus 49600 s,
// which is 13 h 46 min, and it reads "11D 13H".
TEST(PartnerRules, ElapsedTextTable)
{
    // A fixed now keeps every expectation independent of the clock.
    const QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    struct Case {
        qint64 seconds;
        const char* text;
    };
    for (const Case& c : {Case{0, "1 MIN"}, Case{119, "1 MIN"}, Case{120, "2 MIN"}, Case{3599, "59 MIN"},
                          Case{3600, "1H 0 MIN"}, Case{3661, "1H 1 MIN"}, Case{86399, "23H 59 MIN"},
                          Case{86400, "1D 0H"}, Case{1000000, "11D 13H"}, Case{-500, "1 MIN"}}) {
        // addSecs with the negated count puts the moment that many seconds before now, and the
        // streamed count names the failing row.
        EXPECT_EQ(elapsedText(now.addSecs(-c.seconds), now).toStdString(), c.text) << c.seconds;
    }
}

// The same spans as a screen reader says them: words, not letters, singular where one, and no
// "0 minutes".
TEST(PartnerRules, ElapsedWordsTable)
{
    const QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
    struct Case {
        qint64 seconds;
        const char* words;
    };
    // Leftover seconds and zero parts go unsaid: 7259 s is "2 hours", and 90000 s is 86400 + 3600,
    // read as "1 day 1 hour".
    for (const Case& c : {Case{0, "1 minute"}, Case{120, "2 minutes"}, Case{3600, "1 hour"}, Case{7200 + 59, "2 hours"},
                          Case{3661, "1 hour 1 minute"}, Case{7320, "2 hours 2 minutes"}, Case{86400, "1 day"},
                          Case{42 * 86400, "42 days"}, Case{1000000, "11 days 13 hours"}, Case{90000, "1 day 1 hour"}}) {
        EXPECT_EQ(elapsedWords(now.addSecs(-c.seconds), now).toStdString(), c.words) << c.seconds;
    }
}

TEST(PartnerRules, FailedAddTexts)
{
    struct Case {
        const char* description;
        const char* text;
    };
    for (const Case& c : {
             // Any description containing "violates unique constraint" maps to the same text, and
             // a no-row answer becomes "Invalid code." Other descriptions pass through unchanged.
             Case{"duplicate key value violates unique constraint \"partnerships_protected_id_partner_id_key\"",
                  "Partnership already exists."},
             Case{"violates unique constraint", "Partnership already exists."},
             Case{"JSON object requested, multiple (or no) rows returned", "Invalid code."},
             Case{"Too many wrong invite codes. Try again in 15 minutes.", "Too many wrong invite codes. Try again in 15 minutes."},
             Case{"Duplicate entry", "Duplicate entry"}, // the tests are case-sensitive
         }) {
        EXPECT_EQ(addPartnerErrorText(QString::fromUtf8(c.description)).toStdString(), c.text);
    }
}

