#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <optional>
#include <ostream>

// Reads a DNS message the way a client would, independently of the proxy's own code: every
// name decoded with its pointers followed, so tests and the fuzzer can tell whether a reply
// the proxy wrote reads as the one it came from.
namespace dnstest {

struct ReadRecord {
    int section;        // 0 answer, 1 authority, 2 additional
    quint16 type;
    QByteArray expanded; // owner, type, class, TTL and RDATA, every name in it uncompressed

    bool operator==(const ReadRecord&) const = default;
};

// For test failures: the section, the type and the expanded bytes.
inline void PrintTo(const ReadRecord& r, std::ostream* out)
{
    *out << r.section << '/' << r.type << ' ' << r.expanded.toHex(' ').constData();
}

struct ReadMessage {
    QList<QByteArray> questions; // expanded: name, type, class
    QList<ReadRecord> records;   // in order, up to the first that does not read
    bool complete = false;       // every counted record read, and nothing after the last
};

namespace detail {

inline int u16At(QByteArrayView m, qsizetype at)
{
    return (quint8(m[at]) << 8) | quint8(m[at + 1]);
}

// The name at `at`, uncompressed, and where it ends as it stands; none when it does not read.
inline std::optional<std::pair<QByteArray, qsizetype>> readName(QByteArrayView m, qsizetype at)
{
    QByteArray name;
    qsizetype end = -1;
    int hops = 0;
    while (at >= 0 && at < m.size()) {
        const int b = quint8(m[at]);
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= m.size() || ++hops > 200)
                return std::nullopt;
            if (end < 0)
                end = at + 2;
            at = u16At(m, at) & 0x3FFF;
            continue;
        }
        if ((b & 0xC0) != 0 || at + b >= m.size())
            return std::nullopt;
        name.append(m.data() + at, b + 1);
        if (name.size() > 255)
            return std::nullopt;
        if (b == 0)
            return std::pair{name, end < 0 ? at + 1 : end};
        at += b + 1;
    }
    return std::nullopt;
}

// RDATA layouts of the types whose RDATA holds names: 'N' a name, 'S' a character string,
// a digit that many fixed bytes (in tens for SIG's 18: "99N").
inline const char* layout(int type)
{
    switch (type) {
    case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 12: case 30: case 39: return "N";
    case 6: case 14: case 17: return "NN";
    case 15: case 18: case 21: case 36: return "2N";
    case 24: return "99N";
    case 26: return "2NN";
    case 33: return "6N";
    case 35: return "4SSSN";
    default: return "";
    }
}

} // namespace detail

inline ReadMessage readMessage(QByteArrayView m)
{
    using namespace detail;
    ReadMessage out;
    if (m.size() < 12)
        return out;
    qsizetype at = 12;
    for (int i = 0, n = u16At(m, 4); i < n; ++i) {
        const auto name = readName(m, at);
        if (!name || name->second + 4 > m.size())
            return out;
        out.questions << name->first + m.sliced(name->second, 4).toByteArray();
        at = name->second + 4;
    }
    const int answers = u16At(m, 6), authorities = u16At(m, 8), count = answers + authorities + u16At(m, 10);
    for (int i = 0; i < count; ++i) {
        auto owner = readName(m, at);
        if (!owner) {
            // An OPT pseudo-record is known by its type: its owner is no name anyone reads.
            qsizetype end = at;
            while (end < m.size() && m[end] != 0 && (quint8(m[end]) & 0xC0) == 0)
                end += 1 + quint8(m[end]);
            if (end >= m.size() || (m[end] != 0 && (quint8(m[end]) & 0xC0) != 0xC0))
                return out;
            end += m[end] == 0 ? 1 : 2;
            if (end + 10 > m.size() || u16At(m, end) != 41)
                return out;
            owner = std::pair{QByteArray(), end};
        }
        if (owner->second + 10 > m.size())
            return out;
        const qsizetype rdata = owner->second + 10, end = rdata + u16At(m, owner->second + 8);
        if (end > m.size())
            return out;
        ReadRecord record{i < answers ? 0 : i < answers + authorities ? 1 : 2, quint16(u16At(m, owner->second)),
                          owner->first + m.sliced(owner->second, 8).toByteArray()};
        qsizetype p = rdata;
        for (const char* f = layout(record.type); *f; ++f) {
            if (*f == 'N') {
                const auto name = readName(m, p);
                if (!name || name->second > end)
                    return out;
                record.expanded += name->first;
                p = name->second;
                continue;
            }
            const qsizetype next = *f == 'S' ? (p < end ? p + 1 + quint8(m[p]) : end + 1) : p + (*f - '0');
            if (next > end)
                return out;
            record.expanded += m.sliced(p, next - p).toByteArray();
            p = next;
        }
        record.expanded += m.sliced(p, end - p).toByteArray();
        out.records << record;
        at = end;
    }
    out.complete = at == m.size();
    return out;
}

// The records of a message that are data, not the OPT pseudo-record.
inline QList<ReadRecord> dataRecords(const ReadMessage& message)
{
    QList<ReadRecord> out;
    for (const ReadRecord& r : message.records) {
        if (r.type != 41)
            out << r;
    }
    return out;
}

inline int countedQuestions(QByteArrayView m)
{
    return m.size() < 12 ? 0 : detail::u16At(m, 4);
}

inline int countedRecords(QByteArrayView m)
{
    return m.size() < 12 ? 0 : detail::u16At(m, 6) + detail::u16At(m, 8) + detail::u16At(m, 10);
}

} // namespace dnstest
