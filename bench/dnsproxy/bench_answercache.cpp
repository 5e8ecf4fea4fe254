// Cost of one answer-cache hit, per hit: the key, the lookup and the reply laid out for its
// asker, in a full cache (500 names). A plain asker (no EDNS) is served the plain answer, a
// DNSSEC asker (EDNS with DO) the signed one, as each gets it from a resolver.
//
//   build/bench/dnsproxy/bench_answercache
#include <AnswerCache.h>
#include <DnsTestMessages.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace quelmo;
using namespace dnstest;

namespace {

constexpr int names = AnswerCache::maxCacheSize;

QByteArray nameOf(int i)
{
    return "host" + QByteArray::number(i) + ".example.test";
}

// EDNS 1232 with DO set.
QByteArray dnssecQuery(int id, const QByteArray& qname)
{
    return header(id, 0x01, 0x00, 1, 0, 0, 1) + name(qname) + u16(1) + u16(1) + bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0});
}

// The answer a resolver gives a DO query: the address, its signature (ECDSA P-256, 64 bytes)
// and the resolver's OPT record.
QByteArray signedReply(int id, const QByteArray& qname)
{
    const QByteArray rrsig = u16(1) + bytes({13, 3}) + u32(300) + u32(1700000000) + u32(1690000000) + u16(12345)
        + name("example.test") + QByteArray(64, 's');
    return header(id, 0x81, 0xA0, 1, 2, 0, 1) + name(qname) + u16(1) + u16(1)
        + bytes({0xC0, 0x0C}) + u16(1) + u16(1) + u32(300) + u16(4) + bytes({192, 0, 2, 1})
        + bytes({0xC0, 0x0C}) + u16(46) + u16(1) + u32(300) + u16(rrsig.size()) + rrsig
        + bytes({0, 0, 41, 0x04, 0xD0, 0, 0, 0x80, 0, 0, 0});
}

void hits(benchmark::State& state, bool dnssec)
{
    AnswerCache cache;
    std::vector<QByteArray> queries;
    for (int i = 0; i < names; ++i) {
        const QByteArray qname = nameOf(i);
        const QByteArray query = dnssec ? dnssecQuery(i, qname) : dnstest::query(i, qname);
        cache.store(dnssec ? signedReply(i, qname) : reply(i, qname, 300), query, cache.generation());
        queries.push_back(query);
    }
    if (cache.size() != names) {
        state.SkipWithError("the cache did not take every answer");
        return;
    }
    std::size_t n = 0;
    for (auto _ : state) {
        auto hit = cache.lookup(queries[n++ % names]);
        benchmark::DoNotOptimize(hit);
    }
}

} // namespace

BENCHMARK_CAPTURE(hits, plain_asker, false);
BENCHMARK_CAPTURE(hits, dnssec_asker, true);

BENCHMARK_MAIN();
