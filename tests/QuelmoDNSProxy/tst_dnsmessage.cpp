#include "DNSMessage.h"
#include "DnsTestMessages.h"

#include <gtest/gtest.h>

using namespace quelmo;
using namespace dnstest;

namespace {

const QByteArray mixedCase = header(0x1234, 0x01, 0, 1, 0) + bytes({2, 'A', 'b', 2, 'C', 'd', 0}) + u16(1) + u16(1);

struct ReaderCase {
    const char* what;
    QByteArray message;
    std::optional<QString> name;
    std::optional<QByteArray> key;
};

} // namespace

TEST(DNSMessage, NameAndKeyReaders)
{
    const QByteArray head = header(1, 1, 0, 1, 0);
    const ReaderCase cases[] = {
        {"header only", head, std::nullopt, std::nullopt},
        {"mixed case", mixedCase, QStringLiteral("ab.cd"), bytes({2, 'A', 'b', 2, 'C', 'd', 0, 0, 1, 0, 1})},
        {"last label claims too much", head + bytes({2, 'a', 'b', 9, 'c', 'd'}), std::nullopt, std::nullopt},
        {"name runs to the end", head + bytes({2, 'a', 'b', 2, 'c', 'd'}), QStringLiteral("ab.cd"), std::nullopt},
        {"too few bytes after the name", head + bytes({2, 'a', 'b', 0, 0, 1, 0}), QStringLiteral("ab"), std::nullopt},
        {"invalid UTF-8 label", head + bytes({2, 0xC3, 0x28, 0, 0, 1, 0, 1}), std::nullopt, bytes({2, 0xC3, 0x28, 0, 0, 1, 0, 1})},
        {"root name", head + bytes({0, 0, 1, 0, 1}), std::nullopt, bytes({0, 0, 1, 0, 1})},
        {"pointer read as a length", head + bytes({0xC0, 0x0C, 0, 1, 0, 1}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::parseQueryName(c.message), c.name);
        EXPECT_EQ(dns::cacheKey(c.message), c.key);
    }
    EXPECT_NE(dns::cacheKey(mixedCase), dns::cacheKey(query(1, "ab.cd")));
    // The key ignores ID, flags and anything after the question.
    EXPECT_EQ(dns::cacheKey(query(1, "ab.cd")), dns::cacheKey(query(2, "ab.cd") + bytes({0, 0, 41, 16, 0})));
}

TEST(DNSMessage, FirstAnswerTTL)
{
    const QByteArray full = reply(7, "example.com", 3600);
    const struct {
        const char* what;
        QByteArray message;
        double ttl;
    } cases[] = {
        {"header only", header(1, 0x81, 0x80, 0, 1), 60},
        {"pointer owner", full, 3600},
        {"largest unsigned", reply(7, "example.com", 0xFFFFFFFFu), 4294967295.0},
        {"no answers (NXDOMAIN)", reply(7, "example.com", -1, 3) + bytes({0, 0, 6, 0, 1}), 60},
        {"cut inside the TTL", full.first(full.size() - 9), 60},
        {"cut inside the type", full.first(full.size() - 15), 60},
        {"no question", header(1, 0x81, 0x80, 0, 1) + name("a.b") + u16(1) + u16(1) + u32(120) + u16(0), 120},
        {"CNAME first", header(1, 0x81, 0x80, 1, 2) + name("a.b") + u16(1) + u16(1) + bytes({0xC0, 0x0C}) + u16(5) + u16(1) + u32(42) + u16(2) + bytes({0xC0, 0x0C}), 42},
        {"huge question count", header(1, 0x81, 0x80, 0xFFFF, 1) + name("a.b"), 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::firstAnswerTTL(c.message), c.ttl);
    }
}

TEST(DNSMessage, ServFailReplies)
{
    const QByteArray name13 = bytes({5, 'a', 'b', 'c', 'd', 'e', 5, 'f', 'g', 'h', 'i', 'j', 0});
    const QByteArray query29 = header(0xBEEF, 0x01, 0x20, 1, 0) + name13 + u16(1) + u16(1);
    ASSERT_EQ(query29.size(), 29);
    const QByteArray expected = header(0xBEEF, 0x81, 0x22, 1, 0) + name13 + u16(1) + u16(1);
    const QByteArray withEdns = header(0xBEEF, 0x01, 0x20, 1, 0, 0, 1) + name13 + u16(1) + u16(1) + bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});

    const struct {
        const char* what;
        QByteArray query;
        QByteArray reply;
    } cases[] = {
        {"one question", query29, expected},
        {"additional record dropped", withEdns, expected},
        {"header only", header(5, 0x01, 0x00, 0, 0), header(5, 0x81, 0x02, 0, 0)},
        {"short datagram", bytes({1, 2, 3, 4, 5}), QByteArray()},
        {"question cannot be delimited", header(5, 0x00, 0xF5, 1, 3) + bytes({7, 'a', 'b'}), header(5, 0x80, 0xF2, 1, 0) + bytes({7, 'a', 'b'})},
        {"pointer in the question", header(5, 0x01, 0, 1, 0) + bytes({0xC0, 0x0C}) + u16(1) + u16(1) + bytes({9, 9}), header(5, 0x81, 0x02, 1, 0) + bytes({0xC0, 0x0C}) + u16(1) + u16(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::makeServFailReply(c.query).toHex(' '), c.reply.toHex(' '));
    }
}
