#include <Logger.h>

#include <gtest/gtest.h>

#include <thread>

using namespace quelmo;

TEST(Logger, CaptureReceivesExactLinesWithSubsystemAndCategory)
{
    LogCapture capture;
    Logger log(QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("dns"));
    log.notice(QStringLiteral("Cache cleared"));
    log.error(QStringLiteral("DoH failed"));

    const auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].subsystem, QStringLiteral("com.quelmo.mac.dnsproxy"));
    EXPECT_EQ(entries[0].category, QStringLiteral("dns"));
    EXPECT_EQ(entries[1].level, LogLevel::Error);
    EXPECT_TRUE(capture.contains(QStringLiteral("Cache cleared")));
}

TEST(Logger, NestedCapturesAndThreads)
{
    LogCapture outer;
    Logger log(QStringLiteral("s"), QStringLiteral("c"));
    {
        LogCapture inner;
        log.info(QStringLiteral("inner"));
        EXPECT_EQ(inner.messages(), QStringList{QStringLiteral("inner")});
    }
    std::thread a([&] { for (int i = 0; i < 100; ++i) log.info(QStringLiteral("a")); });
    std::thread b([&] { for (int i = 0; i < 100; ++i) log.info(QStringLiteral("b")); });
    a.join();
    b.join();
    EXPECT_EQ(outer.entries().size(), 200);
}

TEST(Logger, ControlCharactersInValuesAreEscaped)
{
    LogCapture capture;
    Logger log(QStringLiteral("s"), QStringLiteral("c"));
    // A queried name that tries to end the line and forge an entry of its own.
    log.error(QStringLiteral("AGH failed for a.test\n<2>forged\r\t\x1b[31m\x7f") + QChar(0x85) + QChar(0x2028) + QStringLiteral(" — ok"));
    EXPECT_EQ(capture.messages(),
              QStringList{QStringLiteral("AGH failed for a.test\\n<2>forged\\r\\t\\x1B[31m\\x7F\\x85\\u2028 — ok")});
}

TEST(Logger, RepeatedLinesAreRateBoundedWithACountOfWhatWasDropped)
{
    auto now = LogRateLimiter::Clock::time_point{};
    LogRateLimiter limiter(3, std::chrono::seconds(10), [&now] { return now; });
    LogCapture capture;
    Logger log(QStringLiteral("s"), QStringLiteral("c"));
    for (int i = 0; i < 10; ++i)
        limiter.write(log, LogLevel::Error, QStringLiteral("failed for %1"), QStringLiteral("failed for n%1").arg(i));
    limiter.write(log, LogLevel::Info, QStringLiteral("other %1"), QStringLiteral("other 1"));
    limiter.reportDropped(); // the window has not passed yet
    EXPECT_EQ(capture.messages(), QStringList({QStringLiteral("failed for n0"), QStringLiteral("failed for n1"),
                                               QStringLiteral("failed for n2"), QStringLiteral("other 1")}));

    capture.clear();
    now += std::chrono::seconds(10);
    limiter.reportDropped();
    limiter.write(log, LogLevel::Error, QStringLiteral("failed for %1"), QStringLiteral("failed for n10"));
    EXPECT_EQ(capture.messages(), QStringList({QStringLiteral("7 similar lines dropped, the last: failed for n9"), QStringLiteral("failed for n10")}));
    EXPECT_EQ(capture.entries().first().level, LogLevel::Error);
}

TEST(Logger, TagsTellValuesApartWithoutShowingThem)
{
    const QString tag = logTag(u"client-e2e");
    EXPECT_EQ(tag, QStringLiteral("sha256:a3d0fed2")); // sha256sum of the text, first 8 digits
    EXPECT_NE(tag, logTag(u"client-e2f"));
}
