#include "AnswerCache.h"

#include "DNSMessage.h"

#include <algorithm>

namespace quelmo {

using namespace std::chrono;

AnswerCache::AnswerCache(Now now) : m_now(std::move(now)) {}

std::optional<AnswerCache::Hit> AnswerCache::lookup(QByteArrayView query)
{
    if (m_entries.isEmpty())
        return std::nullopt;
    const qsizetype questionLength = dns::questionSize(query);
    if (questionLength == 0)
        return std::nullopt;
    // The key is made on the stack: no allocation per query. The OPT record is read once.
    const dns::ReplyRoom room = dns::replyRoom(query);
    char key[dns::maxKeySize];
    dns::writeKey(query.sliced(dns::headerSize, questionLength), dns::askerBits(query, room), key);
    const auto it = m_entries.find(QByteArray::fromRawData(key, questionLength + 1));
    if (it == m_entries.end())
        return std::nullopt;
    const auto now = m_now();
    if (now >= it->expiry) {
        m_byAge.erase(it->age);
        m_entries.erase(it);
        return std::nullopt;
    }
    const double age = duration<double>(now - it->insertionTime).count();
    return Hit{dns::answerForQuery(it->responseTemplate, query, room), age > 0.75 * it->ttl};
}

std::optional<AnswerCache::CachedEntry> AnswerCache::makeEntry(QByteArrayView reply, QByteArrayView key, Source source) const
{
    // Only NOERROR and NXDOMAIN: an extended code (BADVERS, BADCOOKIE) in the OPT record
    // answers the asker's EDNS, not the question, and its header bits read as NOERROR.
    const int code = dns::rcode(reply);
    if ((code != 0 && code != 3) || dns::extendedRcode(reply) != 0)
        return std::nullopt;
    if (reply.size() > maxReplySize || dns::isTruncated(reply) || !dns::answersQuestion(reply, key))
        return std::nullopt;
    const double ttl = std::min(std::max(dns::firstAnswerTTL(reply), minTTL), maxTTL);
    const auto now = m_now();
    return CachedEntry{reply.toByteArray(), now + duration_cast<Clock::duration>(duration<double>(ttl)), now, ttl, source};
}

void AnswerCache::store(QByteArrayView reply, QByteArrayView query, quint64 generation, Source source)
{
    if (generation != m_generation)
        return;
    const auto key = dns::cacheKey(query);
    if (!key)
        return;
    auto entry = makeEntry(reply, *key, source);
    if (!entry)
        return;
    evictOldestIfFull();
    put(*key, std::move(*entry));
}

void AnswerCache::refreshStore(QByteArrayView reply, const QByteArray& key, quint64 generation)
{
    if (generation != m_generation)
        return;
    // Refreshes ask the filtering resolver alone.
    auto entry = makeEntry(reply, key, Source::FilteringResolver);
    if (!entry)
        return;
    if (!m_entries.contains(key))
        evictOldestIfFull();
    put(key, std::move(*entry));
}

void AnswerCache::put(const QByteArray& key, CachedEntry entry)
{
    if (const auto present = m_entries.constFind(key); present != m_entries.cend())
        m_byAge.erase(present->age);
    entry.age = m_byAge.emplace(entry.insertionTime, key);
    m_entries.insert(key, std::move(entry));
}

void AnswerCache::evictOldestIfFull()
{
    if (m_entries.size() < maxCacheSize)
        return;
    const auto oldest = m_byAge.begin();
    m_entries.remove(oldest->second);
    m_byAge.erase(oldest);
}

int AnswerCache::clear()
{
    const int count = size();
    m_entries = {};
    m_byAge = {};
    ++m_generation;
    return count;
}

int AnswerCache::dropFallbackAnswers()
{
    int dropped = 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        if (it->source != Source::Fallback) {
            ++it;
            continue;
        }
        m_byAge.erase(it->age);
        it = m_entries.erase(it);
        ++dropped;
    }
    return dropped;
}

} // namespace quelmo
