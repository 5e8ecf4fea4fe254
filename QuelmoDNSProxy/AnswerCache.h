#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>

#include <chrono>
#include <functional>
#include <map>
#include <optional>

namespace quelmo {

// DNS replies by question, so repeated lookups are answered without a DoH request. At most
// 500 replies, each kept for its first answer's TTL clamped to 60-300 s; nothing on disk.
// Lives on the daemon's event-loop thread, so it needs no lock.
//
// The key is the normalised question (name in lower case, type, class) and the asker's DO and
// CD bits, and only a whole, well-formed reply to that very question is kept: no query can fill
// an entry others are served with anything but the answer to their question, and a signed
// answer goes only to askers of signed answers, an unchecked one only to askers of those.
class AnswerCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    static constexpr int maxCacheSize = 500;
    static constexpr double minTTL = 60;
    static constexpr double maxTTL = 300;
    // Larger replies are answered but not kept, so the cache stays small whatever is asked.
    static constexpr qsizetype maxReplySize = 4096;

    explicit AnswerCache(Now now = &Clock::now);
    void setClock(Now now) { m_now = std::move(now); }

    struct Hit {
        QByteArray reply;   // the stored reply with the query's ID
        bool refreshDue;    // more than three quarters of the entry's life have passed
    };
    std::optional<Hit> lookup(QByteArrayView query);

    // Every clear starts a new generation. A reply fetched before a clear belongs to the old
    // one and is dropped: a name blocked just before the flush must not come back.
    quint64 generation() const { return m_generation; }

    // Where a reply came from. Answers of the fallback chain are unfiltered: they are kept
    // only while the filtering resolver cannot be reached, and dropped when it answers again.
    enum class Source { FilteringResolver, Fallback };

    // Stores a resolver's reply to `query` if the cache rules allow it.
    void store(QByteArrayView reply, QByteArrayView query, quint64 generation, Source source = Source::FilteringResolver);
    // Stores the reply of a background refresh under `key` (a cacheKey).
    void refreshStore(QByteArrayView reply, const QByteArray& key, quint64 generation);

    // Empties the cache; returns how many entries it held.
    int clear();
    // Removes every answer of the fallback chain; returns how many there were.
    int dropFallbackAnswers();
    int size() const { return int(m_entries.size()); }

private:
    // Keys by insertion time, oldest first: the full cache finds its oldest entry without
    // walking every entry on each store.
    using AgeIndex = std::multimap<Clock::time_point, QByteArray>;
    struct CachedEntry {
        QByteArray responseTemplate;
        Clock::time_point expiry;
        Clock::time_point insertionTime;
        double ttl;
        Source source;
        AgeIndex::iterator age{};
    };
    std::optional<CachedEntry> makeEntry(QByteArrayView reply, QByteArrayView key, Source source) const;
    void put(const QByteArray& key, CachedEntry entry);
    void evictOldestIfFull();

    Now m_now;
    QHash<QByteArray, CachedEntry> m_entries;
    AgeIndex m_byAge;
    quint64 m_generation = 0;
};

} // namespace quelmo
