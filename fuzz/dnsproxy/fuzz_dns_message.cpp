// Any datagram a local program sends and any reply a resolver gives passes these readers.
#include "AnswerCache.h"
#include "DNSMessage.h"
#include "DnsRecordReader.h"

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

// A reply laid out for an asker reads as the whole one: its questions, then the whole reply's
// data records from the first on, every name decoding to the same name; one OPT record, last,
// exactly when the asker speaks EDNS; TC set when an answer or authority record was left out,
// and otherwise as the whole reply had it: leaving out additional records alone sets no TC.
void checkLaidOut(const QByteArray& message, const dnstest::ReadMessage& whole, const QByteArray& cut, const dns::ReplyRoom& asker)
{
    const dnstest::ReadMessage read = dnstest::readMessage(cut);
    check(read.complete);
    const bool truncated = quint8(cut[2]) & 0x02, wasTruncated = quint8(message[2]) & 0x02;
    check((quint8(cut[2]) & ~0x02) == (quint8(message[2]) & ~0x02) && cut[3] == message[3]);
    check(read.questions == whole.questions || (read.questions.isEmpty() && truncated));
    const QList<dnstest::ReadRecord> data = dnstest::dataRecords(read), wholeData = dnstest::dataRecords(whole);
    check(data.size() <= wholeData.size() && std::equal(data.cbegin(), data.cend(), wholeData.cbegin()));
    check(read.records.size() == data.size() + (asker.edns ? 1 : 0));
    if (asker.edns) {
        const dnstest::ReadRecord& opt = read.records.last();
        const char fields[] = {0, 0, 41, char(dns::proxyUdpSize >> 8), char(dns::proxyUdpSize & 0xFF)};
        check(opt.section == 2 && opt.expanded.startsWith(QByteArray(fields, sizeof fields)) && opt.expanded.size() == 9);
        check(opt.expanded[6] == 0 && quint8(opt.expanded[7]) == (asker.dnssecOk ? 0x80 : 0) && opt.expanded[8] == 0);
    }
    const auto answerOrAuthority = std::count_if(wholeData.cbegin(), wholeData.cend(), [](const dnstest::ReadRecord& r) { return r.section < 2; });
    if (data.size() < answerOrAuthority)
        check(truncated);
    else if (read.questions == whole.questions && whole.questions.size() == dnstest::countedQuestions(message)
             && whole.records.size() == dnstest::countedRecords(message))
        check(truncated == wasTruncated);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray message = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));

    dns::parseQueryName(message);
    const auto key = dns::cacheKey(message);
    if (key) {
        // The question, then the asker's bits.
        const qsizetype question = key->size() - 1;
        check(question >= 5 && key->size() <= dns::maxKeySize);
        check(question == dns::questionSize(message));
        check(message.mid(dns::headerSize, question).toLower() == key->first(question).toLower());
        check(key->back() == dns::askerBits(message) && (key->back() & ~(dns::dnssecOkBit | dns::checkingDisabledBit)) == 0);
        // The query asked for a key is a well-formed query with that key.
        const QByteArray asked = dns::queryForKey(*key);
        check(dns::checkQuery(asked) == dns::QueryVerdict::Query && dns::cacheKey(asked) == key);
    }

    // Whatever reads as a whole DNS message never passes for another protocol's datagram.
    if (dnstest::readMessage(message).complete)
        check(dns::couldBeDnsMessage(message));

    switch (dns::checkQuery(message)) {
    case dns::QueryVerdict::Query:
        check(key.has_value() && message.size() <= dns::maxQuerySize);
        // A stored reply made to answer it carries its ID and question.
        check(!dns::isReplyTo(message, message)); // a query is no reply
        break;
    case dns::QueryVerdict::Drop:
        check(message.size() < dns::headerSize || (quint8(message[2]) & 0x80));
        break;
    case dns::QueryVerdict::BadVersion: {
        // Its question and one OPT record of version 0 saying BADVERS, nothing else.
        check(dns::replyRoom(message).version != 0);
        const QByteArray reply = dns::makeBadVersionReply(message);
        const dnstest::ReadMessage read = dnstest::readMessage(reply);
        check(read.complete && read.questions.size() == 1 && read.records.size() == 1 && read.records[0].type == 41);
        check(dns::rcode(reply) == 0 && dns::extendedRcode(reply) == 1 && dns::replyRoom(reply).version == 0);
        check(dns::isReplyTo(reply, message));
        break;
    }
    case dns::QueryVerdict::NotImplemented: {
        // The header alone, and the proxy's OPT record (version 0, the asker's DO bit) exactly
        // when the query has one.
        const dns::ReplyRoom asked = dns::replyRoom(message);
        const QByteArray reply = dns::makeNotImplementedReply(message);
        const dns::ReplyRoom said = dns::replyRoom(reply);
        check(dnstest::readMessage(reply).complete && dns::rcode(reply) == dns::notImplemented);
        check(reply.size() == dns::headerSize + (asked.edns ? 11 : 0) && said.edns == asked.edns);
        check(said.dnssecOk == asked.dnssecOk && said.version == 0 && dns::extendedRcode(reply) == 0);
        break;
    }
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

    // Any reply is laid out for what its asker takes, and reads as the whole reply did.
    const dns::ReplyRoom room = dns::replyRoom(message);
    check(room.size >= dns::plainUdpSize && room.size <= 65535);
    const dnstest::ReadMessage whole = dnstest::readMessage(message);
    for (const dns::ReplyRoom asker : {dns::ReplyRoom{}, dns::ReplyRoom{512, true, true}, dns::ReplyRoom{700, true, false},
                                       dns::ReplyRoom{1232, true, true}, room}) {
        QByteArray cut = message;
        dns::layOutReply(cut, asker);
        if (message.size() < dns::headerSize) {
            check(cut == message);
            continue;
        }
        check(cut.size() <= asker.size && cut.first(2) == message.first(2));
        checkLaidOut(message, whole, cut, asker);
    }
    // The same bytes as query and as reply through the cache.
    AnswerCache cache;
    cache.store(message, message, cache.generation(), AnswerCache::Source::Fallback);
    check(cache.size() <= 1);
    if (const auto hit = cache.lookup(message))
        check(hit->reply.size() <= room.size && dnstest::readMessage(hit->reply).complete);
    const int stored = cache.size();
    check(cache.dropFallbackAnswers() == stored && cache.size() == 0);
    return 0;
}
