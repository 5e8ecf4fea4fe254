// Any datagram a local program sends and any reply a resolver gives passes these readers.
#include "AnswerCache.h"
#include "DNSMessage.h"

#include <cstdint>
#include <cstdlib>

using namespace quelmo;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray message = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    dns::parseQueryName(message);
    if (const auto key = dns::cacheKey(message)) {
        check(key->size() >= 5);
        check(message.mid(dns::headerSize, key->size()) == *key);
    }
    const double ttl = dns::firstAnswerTTL(message);
    check(ttl >= 0 && ttl <= 4294967295.0);

    const QByteArray servfail = dns::makeServFailReply(message);
    check(servfail.size() <= message.size());
    if (message.size() >= dns::headerSize) {
        check(servfail.size() >= dns::headerSize);
        check(dns::rcode(servfail) == 2 && (quint8(servfail[2]) & 0x80));
    } else {
        check(servfail.isEmpty());
    }

    // The same bytes as query and as reply through the cache.
    AnswerCache cache;
    cache.store(message, message, cache.generation());
    check(cache.size() <= 1);
    if (const auto hit = cache.lookup(message))
        check(hit->reply == message);
    return 0;
}
