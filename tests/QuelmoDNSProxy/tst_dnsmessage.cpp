#include "DNSMessage.h"
#include "DnsRecordReader.h"
#include "DnsTestMessages.h"

#include <gtest/gtest.h>

#include <QFile>

#include <optional>
#include <random>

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
        {"mixed case", mixedCase, QStringLiteral("ab.cd"), bytes({2, 'a', 'b', 2, 'c', 'd', 0, 0, 1, 0, 1, 0})},
        {"label over 63 bytes", head + char(64) + QByteArray(64, 'a') + bytes({0, 0, 1, 0, 1}), QString(64, u'a'), std::nullopt},
        {"last label claims too much", head + bytes({2, 'a', 'b', 9, 'c', 'd'}), std::nullopt, std::nullopt},
        {"name runs to the end", head + bytes({2, 'a', 'b', 2, 'c', 'd'}), QStringLiteral("ab.cd"), std::nullopt},
        {"too few bytes after the name", head + bytes({2, 'a', 'b', 0, 0, 1, 0}), QStringLiteral("ab"), std::nullopt},
        {"invalid UTF-8 label", head + bytes({2, 0xC3, 0x28, 0, 0, 1, 0, 1}), std::nullopt, bytes({2, 0xC3, 0x28, 0, 0, 1, 0, 1, 0})},
        {"root name", head + bytes({0, 0, 1, 0, 1}), std::nullopt, bytes({0, 0, 1, 0, 1, 0})},
        {"pointer read as a length", head + bytes({0xC0, 0x0C, 0, 1, 0, 1}), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::parseQueryName(c.message), c.name);
        EXPECT_EQ(dns::cacheKey(c.message), c.key);
    }
    // Names compare without regard to letter case; type and class are numbers, never folded.
    EXPECT_EQ(dns::cacheKey(mixedCase), dns::cacheKey(query(1, "ab.cd")));
    EXPECT_NE(dns::cacheKey(query(1, "ab.cd", 0x41)), dns::cacheKey(query(1, "ab.cd", 0x61)));
}

// The key holds what changes the answer: the question, the DO bit and the CD bit. The ID, RD,
// AD, the asker's buffer and EDNS options, and whether it speaks EDNS at all, do not.
TEST(DNSMessage, KeysHoldTheAskersDnssecBits)
{
    const auto asked = [](int flags2, int flags3, const QByteArray& opt) {
        QByteArray q = header(0x2222, flags2, flags3, 1, 0, 0, opt.isEmpty() ? 0 : 1) + name("ab.cd") + u16(1) + u16(1) + opt;
        EXPECT_EQ(dns::checkQuery(q), dns::QueryVerdict::Query);
        return q;
    };
    const QByteArray edns = bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
    const QByteArray ednsCookie = bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8}) + QByteArray(8, 'c');
    const QByteArray dnssec = bytes({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0});
    const QByteArray question = bytes({2, 'a', 'b', 2, 'c', 'd', 0, 0, 1, 0, 1});
    const struct {
        const char* what;
        QByteArray query;
        char bits;
    } cases[] = {
        {"no EDNS", asked(0x01, 0, {}), 0},
        {"no RD, AD", asked(0x00, 0x20, {}), 0},
        {"EDNS", asked(0x01, 0, edns), 0},
        {"EDNS with a cookie", asked(0x01, 0, ednsCookie), 0},
        {"DO", asked(0x01, 0, dnssec), dns::dnssecOkBit},
        {"CD without EDNS", asked(0x01, 0x10, {}), dns::checkingDisabledBit},
        {"DO and CD", asked(0x01, 0x10, dnssec), dns::dnssecOkBit | dns::checkingDisabledBit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::cacheKey(c.query), question + c.bits);
        // What goes upstream for it: ID 0, RD, its CD, the question, the proxy's OPT with its DO.
        const QByteArray upstream = dns::queryForKey(question + c.bits);
        EXPECT_EQ(upstream.toHex(' '), (header(0, 0x01, c.bits & dns::checkingDisabledBit ? 0x10 : 0, 1, 0, 0, 1) + question
                                        + bytes({0, 0, 41, 0x04, 0xD0, 0, 0, c.bits & dns::dnssecOkBit ? 0x80 : 0, 0, 0, 0})).toHex(' '));
        EXPECT_EQ(dns::checkQuery(upstream), dns::QueryVerdict::Query);
        EXPECT_EQ(dns::cacheKey(upstream), question + c.bits);
    }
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

TEST(DNSMessage, OnlyWellFormedQueriesGoOn)
{
    using V = dns::QueryVerdict;
    const QByteArray a = query(7, "a.test");
    const QByteArray question = name("a.test") + u16(1) + u16(1);
    const QByteArray opt = bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
    QByteArray longName;
    for (int i = 0; i < 5; ++i)
        longName += char(63) + QByteArray(63, 'x');
    const struct {
        const char* what;
        QByteArray datagram;
        V verdict;
    } cases[] = {
        {"query", a, V::Query},
        {"query with EDNS", header(7, 0x01, 0, 1, 0, 0, 1) + question + opt, V::Query},
        {"shorter than a header", a.first(11), V::Drop},
        {"a response", header(7, 0x81, 0, 1, 0) + question, V::Drop},
        {"another opcode", header(7, 0x20, 0, 1, 0) + question, V::NotImplemented},
        {"header only", header(7, 0x01, 0, 0, 0), V::FormatError},
        {"no question", header(7, 0x01, 0, 0, 0) + question, V::FormatError},
        {"two questions", header(7, 0x01, 0, 2, 0) + question + question, V::FormatError},
        {"65535 questions", header(7, 0x01, 0, 0xFFFF, 0) + question, V::FormatError},
        {"a byte after the question", a + bytes({0}), V::FormatError},
        {"a counted record missing", header(7, 0x01, 0, 1, 0, 0, 1) + question, V::FormatError},
        {"a record running past the end", header(7, 0x01, 0, 1, 0, 0, 1) + question + opt.first(9), V::FormatError},
        {"label over 63 bytes", header(7, 0x01, 0, 1, 0) + char(64) + QByteArray(64, 'a') + bytes({0}) + u16(1) + u16(1), V::FormatError},
        {"name over 255 bytes", header(7, 0x01, 0, 1, 0) + longName + bytes({0}) + u16(1) + u16(1), V::FormatError},
        {"pointer in the question", header(7, 0x01, 0, 1, 0) + bytes({0xC0, 0x0C}) + u16(1) + u16(1), V::FormatError},
        {"no type and class", header(7, 0x01, 0, 1, 0) + name("a.test"), V::FormatError},
        {"over 4096 bytes", header(7, 0x01, 0, 1, 0, 0, 1) + question + bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0x10, 0}) + QByteArray(4096, 0), V::FormatError},
        {"EDNS version 1", header(7, 0x01, 0, 1, 0, 0, 1) + question + bytes({0, 0, 41, 0x10, 0, 0, 1, 0, 0, 0, 0}), V::BadVersion},
        {"EDNS version 255 and a byte too many", header(7, 0x01, 0, 1, 0, 0, 1) + question + bytes({0, 0, 41, 0x10, 0, 0, 255, 0, 0, 0, 0, 0}), V::FormatError},
        {"two OPT records", header(7, 0x01, 0, 1, 0, 0, 2) + question + opt + opt, V::FormatError},
        {"OPT records in two sections", header(7, 0x01, 0, 1, 0, 1, 1) + question + opt + opt, V::FormatError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::checkQuery(c.datagram), c.verdict);
    }

    // The local answers: the header with QR set, the code and no records.
    EXPECT_EQ(dns::makeErrorReply(header(0xBEEF, 0x01, 0x20, 0xFFFF, 3) + question, dns::formatError).toHex(' '),
              header(0xBEEF, 0x81, 0x21, 0, 0).toHex(' '));
    EXPECT_EQ(dns::makeErrorReply(header(0xBEEF, 0x21, 0, 1, 0) + question, dns::notImplemented).toHex(' '),
              header(0xBEEF, 0xA1, 0x04, 0, 0).toHex(' '));
    // NOTIMP to an EDNS asker carries the proxy's OPT record with the asker's DO bit, as BADVERS does.
    const struct {
        const char* what;
        QByteArray query;
        QByteArray reply;
    } notImplemented[] = {
        {"no EDNS", header(0xBEEF, 0x79, 0, 1, 0) + question, header(0xBEEF, 0xF9, 0x04, 0, 0)},
        {"EDNS", header(0xBEEF, 0x79, 0, 1, 0, 0, 1) + question + opt, header(0xBEEF, 0xF9, 0x04, 0, 0, 0, 1) + bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0})},
        {"EDNS with DO", header(0xBEEF, 0x79, 0, 1, 0, 0, 1) + question + bytes({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 4, 0, 3, 0, 0}),
         header(0xBEEF, 0xF9, 0x04, 0, 0, 0, 1) + bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0})},
        {"header only", header(0xBEEF, 0x78, 0, 0, 0), header(0xBEEF, 0xF8, 0x04, 0, 0)},
    };
    for (const auto& c : notImplemented) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::checkQuery(c.query), V::NotImplemented);
        EXPECT_EQ(dns::makeNotImplementedReply(c.query).toHex(' '), c.reply.toHex(' '));
    }
    // BADVERS: the question, RD and CD as asked, RA, and one OPT record of version 0 with the
    // upper bits of 16, the asker's DO bit and none of its options.
    const QByteArray version1 = header(0xBEEF, 0x01, 0x30, 1, 0, 0, 1) + name("A.test") + u16(1) + u16(1)
        + bytes({0, 0, 41, 0x10, 0, 0, 1, 0x80, 0, 0, 6, 0, 3, 0, 2, 'i', 'd'});
    EXPECT_EQ(dns::checkQuery(version1), V::BadVersion);
    EXPECT_EQ(dns::makeBadVersionReply(version1).toHex(' '),
              (header(0xBEEF, 0x81, 0x90, 1, 0, 0, 1) + name("A.test") + u16(1) + u16(1) + bytes({0, 0, 41, 0x04, 0xD0, 1, 0, 0x80, 0, 0, 0})).toHex(' '));
}

namespace {

QByteArray le32(quint32 v)
{
    return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)});
}

// A WireGuard message of `type` and `size` bytes: the type, three zero bytes, then an index
// (little-endian, as the protocol writes it); transport data (type 4) then has its 64-bit counter,
// everything else is keys, nonces and ciphertext, as random as `random` makes it.
QByteArray wireGuard(int type, qsizetype size, std::mt19937& random, std::optional<quint32> index = {}, quint64 counter = 0)
{
    QByteArray out = bytes({type, 0, 0, 0}) + le32(index ? *index : quint32(random()));
    if (type == 4)
        out += le32(quint32(counter)) + le32(quint32(counter >> 32));
    while (out.size() < size)
        out += char(random());
    return out;
}

} // namespace

// Whatever a server could read a question from is DNS, however the parser refuses it; only what
// cannot be DNS at all (another protocol on port 53, such as a VPN's) is told apart, for the log
// that names its sender. The proxy answers both kinds itself.
TEST(DNSMessage, WhatAServerCouldReadAQuestionFromIsDns)
{
    std::mt19937 random(53);
    const QByteArray question = name("a.test") + u16(1) + u16(1);
    const QByteArray opt = bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0});
    const QByteArray answer = bytes({0xC0, 0x0C}) + u16(1) + u16(1) + u32(60) + u16(4) + bytes({192, 0, 2, 1});
    QByteArray longName;
    for (int i = 0; i < 5; ++i)
        longName += char(63) + QByteArray(63, 'x');
    // Index 0x34120100 reads as one question and 0x1234 answers; the counter's next four bytes
    // are zero, a root name of type 0.
    const quint32 oneQuestion = 0x34120100;
    const struct {
        const char* what;
        QByteArray datagram;
        bool dns;
    } cases[] = {
        {"empty", {}, false},
        {"shorter than a header", query(7, "a.test").first(11), false},
        {"WireGuard handshake initiation", wireGuard(1, 148, random), false},
        {"WireGuard handshake response", wireGuard(2, 92, random), false},
        {"WireGuard cookie reply", wireGuard(3, 64, random), false},
        {"WireGuard transport data, first packet", wireGuard(4, 1420, random, {}, 0), false},
        {"WireGuard keepalive", wireGuard(4, 32, random, {}, 5), false},
        {"WireGuard transport data, counter past 2^16", wireGuard(4, 200, random, {}, 70000), false},
        {"WireGuard transport data, index reading as one question", wireGuard(4, 1420, random, oneQuestion, 0), false},
        {"WireGuard keepalive, index reading as one question", wireGuard(4, 32, random, oneQuestion, 1), false},
        {"a label type no name uses", header(7, 0x01, 0, 1, 0) + bytes({0x40, 'a', 0}) + u16(1) + u16(1), false},
        {"a question without type and class", header(7, 0x01, 0, 1, 0) + name("a.test"), false},
        {"a first name pointing forward", header(7, 0x01, 0, 2, 0) + bytes({0xC0, 0x20}) + u16(1) + u16(1) + QByteArray(20, 0x50), false},

        // A server reads the first question whatever the count says.
        {"two questions counted, one there", header(7, 0x01, 0, 2, 0) + question, true},
        {"two questions counted, the second cut short", header(7, 0x01, 0, 2, 0) + question + question.first(3), true},
        {"two questions counted, trailing bytes", header(7, 0x01, 0, 2, 0) + question + bytes({7, 'g', 'a', 'r'}), true},
        {"three questions counted, one there", header(7, 0x01, 0, 3, 0) + question, true},
        {"65535 questions counted, one there", header(7, 0x01, 0, 0xFFFF, 0) + question, true},
        {"65535 questions counted, trailing bytes", header(7, 0x01, 0, 0xFFFF, 0) + question + bytes({1, 2, 3}), true},
        {"a first name ending in a pointer back", header(7, 0x01, 0, 2, 0) + bytes({1, 'a', 0xC0, 0x04}) + u16(1) + u16(1), true},
        {"query", query(7, "a.test"), true},
        {"header only", header(7, 0x01, 0, 0, 0), true},
        {"two questions", header(7, 0x01, 0, 2, 0) + question + question, true},
        {"a byte after the question", query(7, "a.test") + bytes({0}), true},
        {"trailing garbage", query(7, "a.test") + wireGuard(1, 148, random), true},
        {"a counted record missing", header(7, 0x01, 0, 1, 0, 0, 1) + question, true},
        {"a record running past the end", header(7, 0x01, 0, 1, 0, 0, 1) + question + opt.first(9), true},
        {"records counted by the thousand", header(7, 0x01, 0, 1, 0x7FFF, 0x7FFF, 0x7FFF) + question + answer, true},
        {"an EDNS option running past its record", header(7, 0x01, 0, 1, 0, 0, 1) + question + bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 4, 0, 10, 0, 8}), true},
        {"EDNS version 255 and a byte too many", header(7, 0x01, 0, 1, 0, 0, 1) + question + bytes({0, 0, 41, 0x10, 0, 0, 255, 0, 0, 0, 0, 0}), true},
        {"two OPT records", header(7, 0x01, 0, 1, 0, 0, 2) + question + opt + opt, true},
        {"a cookie without a question", header(7, 0x01, 0, 0, 0, 0, 1) + bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8}) + QByteArray(8, 'c'), true},
        {"a pointer loop in the question", header(7, 0x01, 0, 1, 0) + bytes({0xC0, 0x0C}) + u16(1) + u16(1), true},
        {"a pointer loop in an answer", header(7, 0x01, 0, 1, 1) + question + bytes({0xC0, 24}) + answer.sliced(2), true},
        {"a name over 255 bytes", header(7, 0x01, 0, 1, 0) + longName + bytes({0}) + u16(1) + u16(1), true},
        {"over 4096 bytes", header(7, 0x01, 0, 1, 0, 0, 1) + question + bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0x10, 0}) + QByteArray(4096, 0), true},
        {"opcode STATUS", header(7, 0x10, 0, 1, 0) + question, true},
        {"opcode UPDATE", header(7, 0x28, 0, 1, 0, 1, 0) + bytes({4, 't', 'e', 's', 't', 0, 0, 6, 0, 1}) + answer, true},
        {"opcode 15", header(7, 0x78, 0, 0, 0), true},
        {"a response", reply(7, "a.test", 60), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::couldBeDnsMessage(c.datagram), c.dns);
    }
    // Whatever the keys, nonces and indices, a tunnel's datagrams are hardly ever readable as a
    // question (random bytes after the header now and then are), so its program is named in the
    // log within its first few datagrams.
    const std::pair<int, qsizetype> kinds[] = {{1, 148}, {2, 92}, {3, 64}, {4, 32}, {4, 148}, {4, 1420}};
    int readable = 0;
    for (int i = 0; i < 2000; ++i) {
        for (const auto& [type, size] : kinds)
            readable += dns::couldBeDnsMessage(wireGuard(type, size, random, {}, quint64(i)));
    }
    EXPECT_LE(readable, 2000 * int(std::size(kinds)) / 100) << readable;
}

TEST(DNSMessage, RepliesMustAnswerTheQuestionAsked)
{
    const QByteArray q = query(0x1234, "a.test");
    const QByteArray good = reply(0x1234, "a.test", 100);
    const QByteArray aaaa = header(0x1234, 0x81, 0x80, 1, 0) + name("a.test") + u16(28) + u16(1);
    const struct {
        const char* what;
        QByteArray reply;
        bool answers;   // the question, whatever the ID
        bool replyTo;   // this query: the question and the ID
    } cases[] = {
        {"the reply", good, true, true},
        {"another ID", reply(0x4321, "a.test", 100), true, false},
        {"the name in capitals", reply(0x1234, "A.TEST", 100), true, true},
        {"NXDOMAIN without answers", reply(0x1234, "a.test", -1, 3), true, true},
        {"another name", reply(0x1234, "b.test", 100), false, false},
        {"another type", aaaa, false, false},
        {"QR clear", header(0x1234, 0x01, 0x80, 1, 0) + name("a.test") + u16(1) + u16(1), false, false},
        {"cut off", good.first(good.size() - 3), false, false},
        {"a byte after the last record", good + bytes({0}), false, false},
        {"65535 questions", header(0x1234, 0x81, 0x80, 0xFFFF, 0) + name("a.test") + u16(1) + u16(1), false, false},
        {"no question", header(0x1234, 0x81, 0x80, 0, 0), false, false},
        {"empty", QByteArray(), false, false},
    };
    const QByteArray key = *dns::cacheKey(q);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(dns::answersQuestion(c.reply, key), c.answers);
        EXPECT_EQ(dns::isReplyTo(c.reply, q), c.replyTo);
    }
}

TEST(DNSMessage, AnswersFromStoredReplies)
{
    // A hit carries the asker's ID and spelling of the name; the records are as stored.
    const QByteArray stored = reply(1, "mixed.test", 100);
    const QByteArray asked = query(0xABCD, "MiXeD.tEsT");
    const QByteArray answer = dns::answerForQuery(stored, asked);
    EXPECT_EQ(answer.first(2), u16(0xABCD));
    EXPECT_EQ(answer.mid(12, 12), asked.mid(12, 12));
    EXPECT_EQ(answer.mid(24), stored.mid(24));
    EXPECT_TRUE(dns::isReplyTo(answer, asked));
}

// Whichever query filled an entry, a hit's header is made for its asker: RD and CD are the
// asker's, RA is set, and the rest (QR, opcode, AA, AD, RCODE) is the stored reply's.
TEST(DNSMessage, AHitsFlagsAreTheAskersWhateverFilledTheEntry)
{
    struct Row {
        int storedFlags2, storedFlags3; // the reply as the filling query got it
        int askedFlags2, askedFlags3;
        int servedFlags2, servedFlags3;
    };
    const Row rows[] = {
        {0x81, 0x80, 0x01, 0x00, 0x81, 0x80}, // RD asked, RD RA stored
        {0x80, 0x10, 0x01, 0x00, 0x81, 0x80}, // stored from an RD=0 CD=1 query: RD RA for a plain asker
        {0x81, 0x80, 0x00, 0x10, 0x80, 0x90}, // an RD=0 CD=1 asker gets its own flags back, and RA
        {0x85, 0xA3, 0x01, 0x20, 0x85, 0xA3}, // AA, AD and NXDOMAIN are the answer's; the asker's AD is not echoed
        {0x80, 0x00, 0x01, 0x10, 0x81, 0x90},
    };
    for (const Row& row : rows) {
        QByteArray stored = reply(1, "a.test", 100);
        stored[2] = char(row.storedFlags2);
        stored[3] = char(row.storedFlags3);
        QByteArray asked = query(0x1234, "a.test");
        asked[2] = char(row.askedFlags2);
        asked[3] = char(row.askedFlags3);
        const QByteArray served = dns::answerForQuery(stored, asked);
        EXPECT_EQ(quint8(served[2]), row.servedFlags2) << row.storedFlags2 << " " << row.askedFlags2;
        EXPECT_EQ(quint8(served[3]), row.servedFlags3) << row.storedFlags3 << " " << row.askedFlags3;
        EXPECT_EQ(served.mid(4), stored.mid(4));
    }
}

namespace {

const QByteArray optRecord = bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0}); // EDNS, 4096 bytes
const QByteArray proxyOpt = bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0}); // what the proxy says: 1232 bytes
constexpr int aRecordSize = 16;  // a pointer owner, type, class, TTL, length and four bytes
constexpr int bigQuestionEnd = 26; // the header and the question for big.test

// A query for big.test, with an OPT record advertising `udpSize` when it is not negative.
QByteArray bigQuery(int udpSize, bool dnssecOk = false)
{
    if (udpSize < 0)
        return query(0x5151, "big.test");
    return header(0x5151, 0x01, 0, 1, 0, 0, 1) + name("big.test") + u16(1) + u16(1) + bytes({0, 0, 41}) + u16(udpSize)
        + bytes({0, 0, dnssecOk ? 0x80 : 0, 0, 0, 0});
}

// An answer of `count` A records for big.test, with an OPT record last when `opt`.
QByteArray bigReply(int count, bool opt)
{
    QByteArray out = header(0x5151, 0x81, 0x80, 1, count, 0, opt ? 1 : 0) + name("big.test") + u16(1) + u16(1);
    for (int i = 0; i < count; ++i)
        out += bytes({0xC0, 0x0C}) + u16(1) + u16(1) + u32(300) + u16(4) + bytes({192, 0, 2, i});
    return opt ? out + optRecord : out;
}

// A delegation-shaped reply for big.test: `answers` A records, four NS records whose names
// point forward into the owners of the four glue records after them, and the upstream's OPT
// record (with 12 bytes of padding) at `optAt` among the glue records (0 first, 4 last).
QByteArray glueReply(int answers, int optAt)
{
    const QByteArray opt = bytes({0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 12, 0, 12, 0, 8}) + QByteArray(8, '\0');
    const int additional = bigQuestionEnd + answers * aRecordSize + 4 * 14;
    const auto glueAt = [&](int i) { return additional + i * 20 + (i >= optAt ? int(opt.size()) : 0); };
    QByteArray out = header(0x5151, 0x81, 0x80, 1, answers, 4, 5) + name("big.test") + u16(1) + u16(1);
    for (int i = 0; i < answers; ++i)
        out += bytes({0xC0, 0x0C}) + u16(1) + u16(1) + u32(300) + u16(4) + bytes({192, 0, 2, i});
    for (int i = 0; i < 4; ++i)
        out += bytes({0xC0, 0x0C}) + u16(2) + u16(1) + u32(300) + u16(2) + u16(0xC000 | glueAt(i));
    for (int i = 0; i <= 4; ++i) {
        if (i == optAt)
            out += opt;
        if (i < 4)
            out += bytes({3, 'n', 's', '1' + i, 0xC0, 0x0C}) + u16(1) + u16(1) + u32(300) + u16(4) + bytes({198, 51, 100, i});
    }
    return out;
}

} // namespace

// A reply is cut to what its asker takes, to whole records in their order, with TC set and the
// counts of what is kept; the OPT record is the proxy's, and only for an EDNS asker.
TEST(DNSMessage, RepliesFitTheAskersBuffer)
{
    const QByteArray blocked = reply(0x5151, "big.test", 10);
    const QByteArray first600 = header(0x5151, 0x81, 0x80, 1, 1) + name("big.test") + u16(1) + u16(1) + bytes({0xC0, 0x0C})
        + u16(16) + u16(1) + u32(300) + u16(600) + QByteArray(600, 'x');
    const struct {
        const char* what;
        QByteArray reply;
        int udpSize; // the asker's advertised size; -1: no EDNS
        int answers; // kept; -1: every record
    } cases[] = {
        {"no EDNS, 60 records", bigReply(60, false), -1, (512 - bigQuestionEnd) / aRecordSize},
        {"no EDNS, an EDNS reply from the cache", bigReply(60, true), -1, (512 - bigQuestionEnd) / aRecordSize},
        {"no EDNS, a short blocked answer", blocked, -1, -1},
        {"EDNS 600", bigReply(60, true), 600, (600 - bigQuestionEnd - 11) / aRecordSize},
        {"EDNS below 512 counts as 512", bigReply(60, true), 100, (512 - bigQuestionEnd - 11) / aRecordSize},
        {"EDNS 1232 takes it whole", bigReply(60, true), 1232, -1},
        {"EDNS 4096 takes it whole", bigReply(200, true), 4096, -1},
        {"EDNS to a reply without OPT", bigReply(3, false), 1232, -1},
        {"the first record does not fit", first600, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray asked = bigQuery(c.udpSize);
        ASSERT_EQ(dns::checkQuery(asked), dns::QueryVerdict::Query);
        const QByteArray served = dns::answerForQuery(c.reply, asked);
        const qsizetype limit = std::max(c.udpSize, 512);
        EXPECT_LE(served.size(), limit);
        EXPECT_TRUE(dns::isReplyTo(served, asked)) << "counts match the records kept";
        const int count = quint8(c.reply[7]);
        const int kept = c.answers < 0 ? count : c.answers;
        QByteArray expected = c.reply.first(bigQuestionEnd + kept * (c.reply.size() - bigQuestionEnd - (c.reply[11] ? 11 : 0)) / count);
        if (kept < count)
            expected[2] = char(quint8(c.reply[2]) | 0x02);
        expected[6] = 0;
        expected[7] = char(kept);
        expected[10] = 0;
        expected[11] = char(c.udpSize < 0 ? 0 : 1);
        if (c.udpSize >= 0)
            expected += proxyOpt;
        EXPECT_EQ(served.toHex(' '), expected.toHex(' '));
    }
}

// Cutting a reply whose OPT record is not last and whose names point at later records: every
// name of what is kept reads as in the whole reply, the records keep their order, the OPT
// record is the proxy's and last, and TC says that an answer or authority record was left out:
// a reply cut only in its additional records has no TC.
TEST(DNSMessage, CutRepliesReadAsTheWholeReply)
{
    const struct {
        int answers;
        int udpSize; // -1: no EDNS
        bool dnssecOk;
        int kept;    // data records kept, of answers + 8
    } rows[] = {
        // 514 bytes of records: a plain asker loses a glue record and the OPT, an EDNS-512 one the
        // same and keeps its OPT, neither with TC; 700 and 1232 take everything.
        {22, -1, false, 22 + 4 + 3},
        {22, 512, true, 22 + 4 + 3},
        {22, 700, false, 22 + 8},
        {22, 1232, true, 22 + 8},
        // 802 bytes of records: answers only for 512, one NS record more for 700: TC.
        {40, -1, false, 30},
        {40, 512, false, 29},
        {40, 700, true, 40 + 1},
        {40, 1232, false, 40 + 8},
        // 498 bytes of records and a 23-byte OPT: only the OPT goes, so no TC.
        {21, -1, false, 21 + 8},
        {21, 512, true, 21 + 8},
    };
    for (const int optAt : {0, 2, 4}) {
        for (const auto& row : rows) {
            const QByteArray whole = glueReply(row.answers, optAt);
            SCOPED_TRACE(QStringLiteral("OPT at %1, %2 answers (%3 bytes), asker %4").arg(optAt).arg(row.answers).arg(whole.size()).arg(row.udpSize).toStdString());
            const ReadMessage wholeRead = readMessage(whole);
            ASSERT_TRUE(wholeRead.complete);
            const QList<ReadRecord> wholeData = dataRecords(wholeRead);
            ASSERT_EQ(wholeData.size(), row.answers + 8);

            const QByteArray asked = bigQuery(row.udpSize, row.dnssecOk);
            const QByteArray served = dns::answerForQuery(whole, asked);
            EXPECT_LE(served.size(), std::max(row.udpSize, 512));
            const ReadMessage read = readMessage(served);
            ASSERT_TRUE(read.complete) << "every name decodes: " << served.toHex(' ').constData();
            EXPECT_EQ(read.questions, wholeRead.questions);
            const QList<ReadRecord> data = dataRecords(read);
            EXPECT_EQ(data, wholeData.first(row.kept));
            EXPECT_EQ(dns::isTruncated(served), row.kept < row.answers + 4);
            EXPECT_TRUE(dns::isReplyTo(served, asked));
            if (row.udpSize < 0) {
                EXPECT_EQ(read.records.size(), data.size());
            } else {
                ASSERT_EQ(read.records.size(), data.size() + 1);
                EXPECT_TRUE(served.endsWith(bytes({0, 0, 41, 0x04, 0xD0, 0, 0, row.dnssecOk ? 0x80 : 0, 0, 0, 0})));
            }
        }
    }

    // The upstream's extended RCODE stays with an EDNS asker; a name that does not read is a
    // record left out, with everything after it.
    QByteArray badVersion = reply(0x5151, "big.test", -1) + bytes({0, 0, 41, 0x10, 0, 1, 0, 0, 0, 0, 0});
    badVersion[11] = 1;
    EXPECT_TRUE(dns::answerForQuery(badVersion, bigQuery(1232)).endsWith(bytes({0, 0, 41, 0x04, 0xD0, 1, 0, 0, 0, 0, 0})));
    QByteArray loop = bigReply(3, false);
    loop[bigQuestionEnd + aRecordSize] = char(0xC0);
    loop[bigQuestionEnd + aRecordSize + 1] = char(bigQuestionEnd + aRecordSize);
    const QByteArray served = dns::answerForQuery(loop, bigQuery(-1));
    EXPECT_EQ(served.toHex(' '), (header(0x5151, 0x83, 0x80, 1, 1) + loop.mid(12, bigQuestionEnd - 12 + aRecordSize)).toHex(' '));
}

// An OPT record is dropped from a laid-out reply whatever its owner: one among the authority
// records whose owner no name reader takes (over 255 bytes) is no data record left out, so it
// sets no TC, and the records after it still go in as long as they fit.
TEST(DNSMessage, AnOptRecordWithAnyOwnerIsNoRecordLeftOut)
{
    QByteArray longOwner;
    for (int i = 0; i < 5; ++i)
        longOwner += char(63) + QByteArray(63, 'x');
    const QByteArray soaData = name("ns1.w.test") + name("hostmaster.w.test") + u32(1) + u32(3600) + u32(600) + u32(86400) + u32(60);
    const QByteArray soa = bytes({0xC0, 0x0F}) + u16(6) + u16(1) + u32(60) + u16(soaData.size()) + soaData;
    const QByteArray opt = longOwner + bytes({0}) + u16(41) + u16(4096) + u32(0) + u16(0);
    const QByteArray big = bytes({0xC0, 0x0C}) + u16(16) + u16(1) + u32(60) + u16(600) + char(255) + QByteArray(599, 't');
    const QByteArray glue = name("ns1.w.test") + u16(1) + u16(1) + u32(60) + u16(4) + bytes({192, 0, 2, 53});
    const QByteArray question = name("nx.w.test") + u16(1) + u16(1);
    QFile find(QStringLiteral(QUELMO_DNS_CORPUS "/reply_nxdomain_opt_long_owner.bin"));
    ASSERT_TRUE(find.open(QIODevice::ReadOnly));
    const struct {
        const char* what;
        QByteArray reply;
        bool truncated; // for a plain asker
        int kept;       // data records
    } cases[] = {
        {"NXDOMAIN with the OPT record among the authority records", header(0x1234, 0x85, 0x03, 1, 0, 2, 1) + question + soa + opt + glue, false, 2},
        {"an authority record after it that does not fit", header(0x1234, 0x85, 0x03, 1, 0, 3, 1) + question + soa + opt + big + glue, true, 1},
        // Six authority records, the fifth such an OPT record, and one glue record after them.
        {"a fuzzed signed NXDOMAIN", find.readAll(), false, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QList<ReadRecord> wholeData = dataRecords(readMessage(c.reply));
        ASSERT_GE(wholeData.size(), c.kept);
        QByteArray served = c.reply;
        dns::layOutReply(served, dns::ReplyRoom{});
        EXPECT_LE(served.size(), 512);
        const ReadMessage read = readMessage(served);
        ASSERT_TRUE(read.complete) << served.toHex(' ').constData();
        EXPECT_EQ(read.records, wholeData.first(c.kept));
        EXPECT_EQ(dns::isTruncated(served), c.truncated);
        EXPECT_EQ(dns::rcode(served), 3);
    }
}
