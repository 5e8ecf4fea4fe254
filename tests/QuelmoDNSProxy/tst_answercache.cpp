/*
 * Exercises AnswerCache against a clock the fixture owns, so advancing `now` moves expiry, refresh
 * and eviction ages without real waiting. The tests cover how long an entry lives, which replies
 * may be stored, and how a hit is rewritten for its asker (id, name spelling, OPT record). They
 * also cover age-based eviction at maxCacheSize through both store and refreshStore, the
 * generation check that drops replies fetched before a clear, and the dropping of fallback-sourced
 * entries. Every store passes `cache.generation()` unless a test means the store to count as
 * stale.
 */
#include "AnswerCache.h"
#include "DNSMessage.h"
#include "DnsRecordReader.h"
#include "DnsTestMessages.h"

#include <gtest/gtest.h>

using namespace quelmo;
using namespace dnstest;
using namespace std::chrono;

namespace {

struct CacheTest : ::testing::Test {
    // Declared before `cache`, so it is already initialised when the cache is built; the lambda
    // reads it on each call, so tests move time only through this field.
    AnswerCache::Clock::time_point now{};
    AnswerCache cache{[this] { return now; }};

    // Converts fractional seconds to clock ticks, so advance(0.001) moves exactly one millisecond
    // and expiry boundaries can be probed to the tick.
    void advance(double seconds) { now += duration_cast<AnswerCache::Clock::duration>(duration<double>(seconds)); }
    void store(const QByteArray& name, qint64 ttl, int rcode = 0)
    {
        cache.store(reply(1, name, ttl, rcode), query(1, name), cache.generation());
    }
    // Looks up with id 9 while entries are stored with id 1: a hit depends on the question, not
    // the message id.
    bool cached(const QByteArray& name) { return cache.lookup(query(9, name)).has_value(); }
};

} // namespace

TEST_F(CacheTest, LifetimeIsTheClampedFirstTTL)
{
    const struct {
        qint64 ttl;
        int rcode;
        double lifetime;
    } cases[] = {{30, 0, 60}, {86400, 0, 300}, {120, 0, 120}, {-1, 3, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ttl);
        cache.clear();
        store("a.test", c.ttl, c.rcode);
        // For ttl 30 this is 59.999 s, still a hit; the next millisecond reaches 60 s exactly, so
        // an entry has expired at its full lifetime, not just after it.
        advance(c.lifetime - 0.001);
        EXPECT_TRUE(cached("a.test"));
        advance(0.001);
        EXPECT_FALSE(cached("a.test"));
        EXPECT_EQ(cache.size(), 0) << "an expired entry is removed at lookup";
    }
}

TEST_F(CacheTest, OnlyNoErrorAndNxDomainAreStored)
{
    // FORMERR, SERVFAIL and REFUSED replies are never stored, whatever their TTL.
    for (int rcode : {1, 2, 5})
        store("a.test", 100, rcode);
    EXPECT_EQ(cache.size(), 0);
    // BADVERS: NOERROR in the header, 16 with the OPT record's upper bits. It answers the
    // asker's EDNS version, not the question, and must not be served to everyone else.
    QByteArray badVersion = reply(1, "a.test", -1) + bytes({0, 0, 41, 0x04, 0xD0, 1, 0, 0, 0, 0, 0});
    // Sets ARCOUNT's low byte to 1 so the appended OPT record is counted as part of the reply.
    badVersion[11] = 1;
    cache.store(badVersion, query(1, "a.test"), cache.generation());
    EXPECT_EQ(cache.size(), 0);
    // A malformed reply and a malformed query are each refused, so nothing is stored from either.
    cache.store(bytes({1, 2, 3}), query(1, "a.test"), cache.generation());
    cache.store(reply(1, "a.test", 100), bytes({1, 2, 3}), cache.generation());
    EXPECT_EQ(cache.size(), 0);
}

TEST_F(CacheTest, RefreshIsDueAfterThreeQuartersOfTheLifetime)
{
    store("a.test", 60);
    // With a 60 s lifetime, three quarters is 45 s; at exactly 45 s a refresh is not yet due, one
    // second later it is, and at 60 s the entry is gone.
    advance(45);
    EXPECT_FALSE(cache.lookup(query(2, "a.test"))->refreshDue);
    advance(1);
    EXPECT_TRUE(cache.lookup(query(2, "a.test"))->refreshDue);
    advance(14);
    EXPECT_FALSE(cached("a.test"));
}

TEST_F(CacheTest, HitCarriesTheQueryIdAndNothingElseChanges)
{
    const QByteArray stored = reply(0x1111, "a.test", 100);
    cache.store(stored, query(0x1111, "a.test"), cache.generation());
    advance(50);
    for (int id : {0xABCD, 0x0001}) {
        const QByteArray hit = cache.lookup(query(id, "a.test"))->reply;
        // Only the first two bytes, the id, follow the asker; after 50 s the stored TTLs are still
        // served undecremented.
        EXPECT_EQ(hit.first(2), u16(id));
        EXPECT_EQ(hit.mid(2), stored.mid(2)) << "TTLs are served as stored";
    }
    // Another spelling of the name is the same question; the hit carries that spelling.
    const QByteArray capitals = query(5, "A.TEST");
    const auto hit = cache.lookup(capitals);
    ASSERT_TRUE(hit);
    // Bytes 12 to 19 hold the encoded question name "a.test", so the hit echoes the asker's
    // capitals while the type, class and answers from byte 20 on stay as stored.
    EXPECT_EQ(hit->reply.mid(12, 8), capitals.mid(12, 8));
    EXPECT_EQ(hit->reply.mid(20), stored.mid(20));
}

TEST_F(CacheTest, OnlyWholeRepliesToTheQuestionAreStored)
{
    const QByteArray q = query(1, "a.test");
    const QByteArray good = reply(1, "a.test", 100);
    QByteArray truncated = good;
    // Sets the TC bit in the flags byte, marking the reply as truncated.
    truncated[2] = char(truncated[2] | 0x02);
    // A single record with 5000 bytes of data pushes the reply past 4096 bytes.
    QByteArray large = header(1, 0x81, 0x80, 1, 1) + name("a.test") + u16(16) + u16(1) + bytes({0xC0, 0x0C}) + u16(16) + u16(1)
        + u32(100) + u16(5000) + QByteArray(5000, 'x');
    const struct {
        const char* what;
        QByteArray reply;
    } refused[] = {
        {"another name", reply(1, "b.test", 100)},
        {"65535 questions", header(1, 0x81, 0x80, 0xFFFF, 1) + good.mid(12)},
        {"cut off", good.first(good.size() - 2)},
        {"truncated", truncated},
        {"larger than 4096 bytes", large},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        cache.store(c.reply, q, cache.generation());
        // refreshStore takes a cache key instead of a query but applies the same checks, so each
        // refused reply is turned down by both paths.
        cache.refreshStore(c.reply, *dns::cacheKey(q), cache.generation());
        EXPECT_EQ(cache.size(), 0);
    }
    cache.store(good, q, cache.generation());
    EXPECT_EQ(cache.size(), 1);
}

TEST_F(CacheTest, EvictsTheOldestWhenFull)
{
    // Stores maxCacheSize entries 10 ms apart, giving each a distinct age; n0 is the oldest.
    for (int i = 0; i < AnswerCache::maxCacheSize; ++i) {
        store("n" + QByteArray::number(i) + ".test", 300);
        advance(0.01);
    }
    store("new.test", 300);
    EXPECT_EQ(cache.size(), 500);
    EXPECT_FALSE(cached("n0.test"));
    EXPECT_TRUE(cached("n1.test"));

    // Replacing a key that is present while full still evicts the oldest.
    store("n5.test", 300);
    // n5 is replaced in place and n1, now the oldest, is evicted anyway, so the size drops from
    // 500 to 499.
    EXPECT_EQ(cache.size(), 499);
    EXPECT_FALSE(cached("n1.test"));
    EXPECT_TRUE(cached("n5.test"));
}

TEST_F(CacheTest, RefreshStoreReplacesOrEvictsButNeverGrows)
{
    for (int i = 0; i < AnswerCache::maxCacheSize; ++i) {
        store("n" + QByteArray::number(i) + ".test", 300);
        advance(0.01);
    }
    const QByteArray key = *dns::cacheKey(query(1, "n3.test"));
    // A key that is present is overwritten in place; the cache stays at 500 and nothing is
    // evicted.
    cache.refreshStore(reply(1, "n3.test", 200), key, cache.generation());
    EXPECT_EQ(cache.size(), 500);
    EXPECT_TRUE(cached("n0.test")) << "a present key is replaced without eviction";

    const QByteArray goneKey = *dns::cacheKey(query(1, "gone.test"));
    // An absent key on a full cache evicts the oldest entry (n0) to make room, so refreshStore
    // never grows the cache past 500.
    cache.refreshStore(reply(1, "gone.test", 200), goneKey, cache.generation());
    EXPECT_EQ(cache.size(), 500);
    EXPECT_FALSE(cached("n0.test"));
    EXPECT_TRUE(cached("gone.test"));

    // A refreshed entry counts from its refresh: n1 was the oldest, after it n2 is.
    cache.refreshStore(reply(1, "n1.test", 200), *dns::cacheKey(query(1, "n1.test")), cache.generation());
    cache.refreshStore(reply(1, "later.test", 200), *dns::cacheKey(query(1, "later.test")), cache.generation());
    EXPECT_EQ(cache.size(), 500);
    EXPECT_TRUE(cached("n1.test"));
    EXPECT_FALSE(cached("n2.test"));
}

TEST_F(CacheTest, RepliesFetchedBeforeAClearAreDropped)
{
    store("a.test", 100);
    store("b.test", 100);
    // Captured before the clear; stores tagged with this older generation stand for replies that
    // were in flight during the clear.
    const quint64 before = cache.generation();
    // clear returns how many entries it removed: 2 the first time, 0 once the cache is empty.
    EXPECT_EQ(cache.clear(), 2);
    EXPECT_EQ(cache.clear(), 0);

    cache.refreshStore(reply(1, "a.test", 100), *dns::cacheKey(query(1, "a.test")), before);
    cache.store(reply(1, "b.test", 100), query(1, "b.test"), before);
    EXPECT_EQ(cache.size(), 0);

    cache.store(reply(1, "b.test", 100), query(1, "b.test"), cache.generation());
    EXPECT_EQ(cache.size(), 1);
}

TEST_F(CacheTest, FallbackAnswersAreDroppedAndFilteredOnesKept)
{
    using Source = AnswerCache::Source;
    store("filtered.test", 100);
    // Fallback entries are marked by their source; the store helper above uses the default source,
    // which dropFallbackAnswers keeps.
    cache.store(reply(1, "unfiltered.test", 100), query(1, "unfiltered.test"), cache.generation(), Source::Fallback);
    cache.store(reply(1, "refreshed.test", 100), query(1, "refreshed.test"), cache.generation(), Source::Fallback);
    // A refresh asks the filtering resolver: its answer replaces the fallback's.
    cache.refreshStore(reply(1, "refreshed.test", 100), *dns::cacheKey(query(1, "refreshed.test")), cache.generation());

    // Only unfiltered.test is still a fallback entry, so one is dropped.
    EXPECT_EQ(cache.dropFallbackAnswers(), 1);
    EXPECT_TRUE(cached("filtered.test"));
    EXPECT_FALSE(cached("unfiltered.test"));
    EXPECT_TRUE(cached("refreshed.test"));
    EXPECT_EQ(cache.size(), 2);

    // The age index follows: filling the cache after a drop still evicts the oldest entry.
    for (int i = 0; cache.size() < AnswerCache::maxCacheSize; ++i) {
        advance(0.01);
        store("n" + QByteArray::number(i) + ".test", 300);
    }
    store("last.test", 300);
    EXPECT_FALSE(cached("filtered.test"));
    EXPECT_TRUE(cached("last.test"));
}

// A hit carries an OPT record exactly when its asker's query did, whatever reply filled the
// entry: the proxy's UDP size, the asker's DO bit, no options, last in the message.
TEST_F(CacheTest, AHitCarriesAnOptRecordExactlyWhenItsAskerSentOne)
{
    // The upstream's OPT: 4096 bytes, DO set, a cookie option (the filling asker's).
    const QByteArray upstreamOpt = bytes({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 12, 0, 10, 0, 8}) + QByteArray(8, 'c');
    QByteArray withOpt = reply(1, "a.test", 100) + upstreamOpt;
    // Counts the appended OPT in ARCOUNT so the upstream record is read as part of the stored
    // reply.
    withOpt[11] = 1;
    const struct {
        const char* what;
        QByteArray opt; // the asker's; empty: no EDNS
        bool dnssecOk;
    } askers[] = {
        {"no EDNS", {}, false},
        {"EDNS 4096 with DO", bytes({0, 0, 41, 0x10, 0, 0, 0, 0x80, 0, 0, 0}), true},
        {"EDNS 1400 with a cookie of its own", bytes({0, 0, 41, 0x05, 0x78, 0, 0, 0, 0, 0, 12, 0, 10, 0, 8}) + QByteArray(8, 'd'), false},
    };
    for (const QByteArray& stored : {reply(1, "a.test", 100), withOpt}) {
        cache.clear();
        // The same reply for askers with DO and without.
        cache.store(stored, query(1, "a.test"), cache.generation());
        // Builds a query from the same key with its last byte replaced by dnssecOkBit, so the same
        // reply fills a second entry under the DO variant of the key.
        cache.store(stored, dns::queryForKey(dns::cacheKey(query(1, "a.test"))->chopped(1) + dns::dnssecOkBit), cache.generation());
        ASSERT_EQ(cache.size(), 2);
        for (const auto& asker : askers) {
            SCOPED_TRACE(std::string(asker.what) + (stored == withOpt ? ", entry with an OPT" : ", entry without"));
            QByteArray asked = query(7, "a.test") + asker.opt;
            // ARCOUNT is 1 only when an OPT record is appended, so the query passes checkQuery.
            asked[11] = asker.opt.isEmpty() ? 0 : 1;
            ASSERT_EQ(dns::checkQuery(asked), dns::QueryVerdict::Query);
            const QByteArray hit = cache.lookup(asked)->reply;
            const ReadMessage read = readMessage(hit);
            ASSERT_TRUE(read.complete);
            // The answer records match the stored reply whether or not its own OPT was there; only
            // the OPT record differs.
            ASSERT_EQ(dataRecords(read), dataRecords(readMessage(stored)));
            if (asker.opt.isEmpty()) {
                EXPECT_EQ(read.records.size(), 1);
                continue;
            }
            ASSERT_EQ(read.records.size(), 2);
            EXPECT_EQ(read.records.last().expanded.toHex(' '),
                      bytes({0, 0, 41, 0x04, 0xD0, 0, 0, asker.dnssecOk ? 0x80 : 0, 0}).toHex(' '));
            EXPECT_TRUE(hit.endsWith(bytes({0, 0, 41, 0x04, 0xD0, 0, 0, asker.dnssecOk ? 0x80 : 0, 0, 0, 0})));
        }
    }
}

// An entry is served only to askers whose DO and CD bits are those of the query that filled
// it; whether an asker speaks EDNS is not part of it. The bits make more keys, never more than
// 500 entries.
TEST_F(CacheTest, AnEntryGoesOnlyToAskersWithItsBits)
{
    const QByteArray plainOpt = bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
    const QByteArray dnssecOpt = bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0});
    // Builds a query with id 3 and the RD flag; flags3 carries the CD bit (0x10), and ARCOUNT is 1
    // only when an OPT is given.
    const auto asker = [&](const QByteArray& qname, int flags3, const QByteArray& opt) {
        return header(3, 0x01, flags3, 1, 0, 0, opt.isEmpty() ? 0 : 1) + name(qname) + u16(1) + u16(1) + opt;
    };
    const struct {
        const char* what;
        int flags3;
        QByteArray opt;
        int entry; // which entry it shares
    } askers[] = {{"plain", 0, {}, 0}, {"EDNS", 0, plainOpt, 0}, {"DO", 0, dnssecOpt, 1}, {"DO and CD", 0x10, dnssecOpt, 2}};
    for (const auto& filler : askers) {
        SCOPED_TRACE(std::string("filled by ") + filler.what);
        cache.clear();
        // As the resolver stores it: the reply to the query of the filler's key.
        const QByteArray upstream = dns::queryForKey(*dns::cacheKey(asker("a.test", filler.flags3, filler.opt)));
        QByteArray answer = reply(0, "a.test", 100);
        // Tags the answer's last byte with the filler's entry number, so a hit taken from another
        // entry would show different data.
        answer[answer.size() - 1] = char(filler.entry);
        cache.store(answer, upstream, cache.generation());
        for (const auto& asking : askers) {
            SCOPED_TRACE(std::string("asked by ") + asking.what);
            const auto hit = cache.lookup(asker("a.test", asking.flags3, asking.opt));
            // A hit must happen exactly when the asker shares the filler's entry.
            ASSERT_EQ(hit.has_value(), asking.entry == filler.entry);
            if (hit) {
                EXPECT_EQ(dataRecords(readMessage(hit->reply)), dataRecords(readMessage(answer)));
            }
        }
    }

    cache.clear();
    for (int i = 0; i < AnswerCache::maxCacheSize; ++i) {
        // 500 stores over 125 names with four askers each; plain and EDNS share one key, so 125 ×
        // 3 = 375 entries remain.
        const auto& kind = askers[i % 4];
        const QByteArray qname = "n" + QByteArray::number(i / 4) + ".test";
        cache.store(reply(0, qname, 300), asker(qname, kind.flags3, kind.opt), cache.generation());
        advance(0.01);
    }
    EXPECT_EQ(cache.size(), 375) << "plain and EDNS askers share their entries";
    for (int i = 0; i < 125; ++i) {
        const QByteArray qname = "m" + QByteArray::number(i) + ".test";
        // 125 more DO-and-CD entries bring the cache to exactly 500.
        cache.store(reply(0, qname, 300), asker(qname, 0x10, dnssecOpt), cache.generation());
        advance(0.01);
    }
    cache.store(reply(0, "last.test", 300), asker("last.test", 0x10, dnssecOpt), cache.generation());
    EXPECT_EQ(cache.size(), 500);
    // n0's plain entry, last written at i = 1, is older than its DO entry written at i = 2, so
    // storing last.test evicts the plain one.
    EXPECT_FALSE(cache.lookup(query(1, "n0.test")));
    EXPECT_TRUE(cache.lookup(asker("n0.test", 0, dnssecOpt)));
}
