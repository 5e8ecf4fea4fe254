// Any datagram a local program sends and any reply a resolver gives passes these readers.
#include "AnswerCache.h"
#include "DNSMessage.h"

#include <algorithm>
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
    const auto key = dns::cacheKey(message);
    if (key) {
        check(key->size() >= 5 && key->size() <= dns::maxQuestionSize);
        check(key->size() == dns::questionSize(message));
        check(message.mid(dns::headerSize, key->size()).toLower() == key->toLower());
        // The query asked for a key is a well-formed query with that key.
        const QByteArray asked = dns::queryForKey(*key);
        check(dns::checkQuery(asked) == dns::QueryVerdict::Query && dns::cacheKey(asked) == key);
    }

    switch (dns::checkQuery(message)) {
    case dns::QueryVerdict::Query:
        check(key.has_value() && message.size() <= dns::maxQuerySize);
        // A stored reply made to answer it carries its ID and question.
        check(!dns::isReplyTo(message, message)); // a query is no reply
        break;
    case dns::QueryVerdict::Drop:
        check(message.size() < dns::headerSize || (quint8(message[2]) & 0x80));
        break;
    default:
        check(dns::makeErrorReply(message, dns::formatError).size() == dns::headerSize);
        break;
    }
    if (key && dns::answersQuestion(message, *key)) {
        const QByteArray asked = dns::queryForKey(*key);
        check(dns::isReplyTo(dns::answerForQuery(message, asked), asked));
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

    // Any reply is cut to what its asker takes, and a reply to the question stays one.
    const dns::ReplyRoom room = dns::replyRoom(message);
    check(room.size >= dns::plainUdpSize && room.size <= 65535);
    for (const qsizetype limit : {dns::plainUdpSize, message.size() / 2, qsizetype(0)}) {
        QByteArray cut = message;
        dns::truncateReply(cut, limit, room.edns);
        check(cut.size() <= std::max(limit, dns::headerSize));
        if (message.size() <= limit) {
            check(cut == message);
        } else if (message.size() >= dns::headerSize) {
            check(dns::isTruncated(cut));
            if (key && dns::answersQuestion(message, *key) && cut.size() > dns::headerSize)
                check(dns::answersQuestion(cut, *key));
        }
    }

    // The same bytes as query and as reply through the cache.
    AnswerCache cache;
    cache.store(message, message, cache.generation(), AnswerCache::Source::Fallback);
    check(cache.size() <= 1);
    if (const auto hit = cache.lookup(message))
        check(hit->reply.size() <= room.size && (message.size() > room.size || hit->reply.size() == message.size()));
    const int stored = cache.size();
    check(cache.dropFallbackAnswers() == stored && cache.size() == 0);
    return 0;
}
