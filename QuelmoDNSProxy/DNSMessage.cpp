#include "DNSMessage.h"

#include <QStringDecoder>
#include <QStringList>
#include <QVarLengthArray>

#include <algorithm>

namespace quelmo::dns {

namespace {

quint16 read16(QByteArrayView m, qsizetype at)
{
    return quint16((quint8(m[at]) << 8) | quint8(m[at + 1]));
}

int opcode(QByteArrayView m)
{
    return (quint8(m[2]) >> 3) & 0x0F;
}

bool isResponse(QByteArrayView m)
{
    return quint8(m[2]) & 0x80;
}

// Steps over a name in a record: pointers end it after two bytes and are not followed.
qsizetype skipName(QByteArrayView m, qsizetype at)
{
    while (at < m.size()) {
        const quint8 b = quint8(m[at]);
        if (b == 0)
            return at + 1;
        if (b >= 0xC0)
            return at + 2;
        at += b + 1;
    }
    return at;
}

// Steps over a well-formed name: labels of at most 63 bytes, at most 255 bytes in all, ended
// by a zero byte or (where allowed) a pointer. -1 when it is not one or runs past the end.
qsizetype skipWellFormedName(QByteArrayView m, qsizetype at, bool pointers)
{
    const qsizetype start = at;
    while (at < m.size()) {
        const quint8 b = quint8(m[at]);
        if (b == 0)
            return at + 1 - start <= 255 ? at + 1 : -1;
        if (b >= 0xC0)
            return pointers && at + 2 <= m.size() ? at + 2 : -1;
        if (b > 63)
            return -1; // the 0x40 and 0x80 label types are not in use
        at += b + 1;
    }
    return -1;
}

// End of the well-formed question at offset 12, or -1.
qsizetype wellFormedQuestionEnd(QByteArrayView m)
{
    if (m.size() <= headerSize)
        return -1;
    const qsizetype end = skipWellFormedName(m, headerSize, false);
    return end < 0 || end + 4 > m.size() ? -1 : end + 4;
}

// End of the resource record at `at` (owner, type, class, TTL, length, data), or -1 when it is
// not well-formed or runs past the message.
qsizetype recordEnd(QByteArrayView m, qsizetype at)
{
    at = skipWellFormedName(m, at, true);
    if (at < 0 || at + 10 > m.size())
        return -1;
    at += 10 + read16(m, at + 8);
    return at > m.size() ? -1 : at;
}

int recordCount(QByteArrayView m)
{
    return read16(m, 6) + read16(m, 8) + read16(m, 10);
}

// Whether the answer, authority and additional records all lie inside the message from `at` on,
// and nothing follows the last.
bool recordsEndTheMessage(QByteArrayView m, qsizetype at)
{
    for (int i = 0, n = recordCount(m); i < n && at >= 0; ++i)
        at = recordEnd(m, at);
    return at == m.size();
}

constexpr quint16 optType = 41;

// The type of a record at `start` that recordEnd delimits.
quint16 recordType(QByteArrayView m, qsizetype start)
{
    return read16(m, skipWellFormedName(m, start, true));
}

// End of the question section by count, or -1 when it runs past the message.
qsizetype questionSectionEnd(QByteArrayView m)
{
    qsizetype at = headerSize;
    for (int i = 0, n = read16(m, 4); i < n; ++i) {
        at = skipName(m, at) + 4;
        if (at > m.size())
            return -1;
    }
    return at;
}

// Header flags: byte 2 holds QR, opcode, AA, TC and RD; byte 3 RA, Z, AD, CD and RCODE.
constexpr quint8 opcodeBits = 0x78;
constexpr quint8 tcBit = 0x02;
constexpr quint8 rdBit = 0x01;
constexpr quint8 raBit = 0x80;
constexpr quint8 cdBit = 0x10;

char folded(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

} // namespace

QueryVerdict checkQuery(QByteArrayView m)
{
    if (m.size() < headerSize || isResponse(m))
        return QueryVerdict::Drop;
    if (m.size() > maxQuerySize)
        return QueryVerdict::FormatError;
    if (opcode(m) != 0)
        return QueryVerdict::NotImplemented;
    if (read16(m, 4) != 1)
        return QueryVerdict::FormatError;
    const qsizetype end = wellFormedQuestionEnd(m);
    if (end < 0 || !recordsEndTheMessage(m, end))
        return QueryVerdict::FormatError;
    return QueryVerdict::Query;
}

std::optional<QString> parseQueryName(QByteArrayView m)
{
    if (m.size() <= headerSize)
        return std::nullopt;
    QStringList labels;
    qsizetype at = headerSize;
    while (at < m.size()) {
        const quint8 length = quint8(m[at]);
        if (length == 0)
            break;
        const qsizetype end = at + 1 + length;
        if (end > m.size())
            return std::nullopt;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString label = utf8(m.sliced(at + 1, length));
        if (utf8.hasError())
            return std::nullopt;
        labels.append(std::move(label));
        at = end;
    }
    if (labels.isEmpty())
        return std::nullopt;
    return labels.join(u'.').toLower();
}

qsizetype questionSize(QByteArrayView m)
{
    const qsizetype end = wellFormedQuestionEnd(m);
    return end < 0 ? 0 : end - headerSize;
}

void foldQuestion(QByteArrayView question, char* out)
{
    // Only the name folds: type and class are numbers whose bytes may look like letters.
    const qsizetype name = question.size() - 4;
    std::transform(question.begin(), question.begin() + name, out, folded);
    std::copy(question.begin() + name, question.end(), out + name);
}

std::optional<QByteArray> cacheKey(QByteArrayView m)
{
    const qsizetype size = questionSize(m);
    if (size == 0)
        return std::nullopt;
    QByteArray key(size, Qt::Uninitialized);
    foldQuestion(m.sliced(headerSize, size), key.data());
    return key;
}

QByteArray queryForKey(QByteArrayView key)
{
    static constexpr char header[headerSize] = {0, 0, char(rdBit), 0, 0, 1, 0, 0, 0, 0, 0, 0};
    QByteArray query(header, headerSize);
    query.append(key.data(), key.size());
    return query;
}

QByteArray upstreamQuery(QByteArrayView query)
{
    QByteArray out = query.toByteArray();
    if (out.size() >= headerSize) {
        out[2] = char((quint8(out[2]) & opcodeBits) | rdBit);
        out[3] = 0;
    }
    return out;
}

bool answersQuestion(QByteArrayView reply, QByteArrayView key)
{
    if (reply.size() < headerSize || !isResponse(reply) || opcode(reply) != 0 || read16(reply, 4) != 1)
        return false;
    const qsizetype size = questionSize(reply);
    if (size != key.size() || size == 0)
        return false;
    char question[maxQuestionSize];
    foldQuestion(reply.sliced(headerSize, size), question);
    return QByteArrayView(question, size) == key && recordsEndTheMessage(reply, headerSize + size);
}

bool isReplyTo(QByteArrayView reply, QByteArrayView query)
{
    const auto key = cacheKey(query);
    return key && reply.size() >= 2 && reply.first(2) == query.first(2) && answersQuestion(reply, *key);
}

double firstAnswerTTL(QByteArrayView m)
{
    if (m.size() <= headerSize || read16(m, 6) == 0)
        return defaultTTL;
    qsizetype at = headerSize;
    for (int i = 0, n = read16(m, 4); i < n && at < m.size(); ++i)
        at = skipName(m, at) + 4;
    if (at >= m.size())
        return defaultTTL;
    const qsizetype k = skipName(m, at);
    if (k + 8 > m.size())
        return defaultTTL;
    const quint32 ttl = (quint32(quint8(m[k + 4])) << 24) | (quint32(quint8(m[k + 5])) << 16)
        | (quint32(quint8(m[k + 6])) << 8) | quint32(quint8(m[k + 7]));
    return double(ttl);
}

QByteArray makeServFailReply(QByteArrayView query)
{
    if (query.size() < headerSize)
        return {};
    const qsizetype end = questionSectionEnd(query);
    QByteArray reply = query.first(end < 0 ? query.size() : end).toByteArray();
    reply[2] = char(quint8(reply[2]) | 0x80);
    reply[3] = char((quint8(reply[3]) & 0xF0) | serverFailure);
    for (int i = 6; i < headerSize; ++i)
        reply[i] = 0;
    return reply;
}

QByteArray makeErrorReply(QByteArrayView query, int code)
{
    if (query.size() < headerSize)
        return {};
    QByteArray reply = query.first(headerSize).toByteArray();
    reply[2] = char(quint8(reply[2]) | 0x80);
    reply[3] = char((quint8(reply[3]) & 0xF0) | (code & 0x0F));
    for (int i = 4; i < headerSize; ++i)
        reply[i] = 0;
    return reply;
}

QByteArray answerForQuery(QByteArrayView storedReply, QByteArrayView query)
{
    QByteArray reply = storedReply.toByteArray();
    fitToQuery(reply, query);
    return reply;
}

void fitToQuery(QByteArray& reply, QByteArrayView query)
{
    if (reply.size() < headerSize || query.size() < headerSize)
        return;
    char* bytes = reply.data();
    bytes[0] = query[0];
    bytes[1] = query[1];
    bytes[2] = char((quint8(bytes[2]) & ~rdBit) | (quint8(query[2]) & rdBit));
    bytes[3] = char((quint8(bytes[3]) & ~cdBit) | (quint8(query[3]) & cdBit) | raBit);
    // The asker's spelling of the name: a client that varies the case of its names checks it.
    const qsizetype size = questionSize(query);
    if (size > 4 && size == questionSize(reply))
        std::copy(query.begin() + headerSize, query.begin() + headerSize + size - 4, bytes + headerSize);
    const ReplyRoom room = replyRoom(query);
    truncateReply(reply, room.size, room.edns);
}

ReplyRoom replyRoom(QByteArrayView query)
{
    if (query.size() < headerSize || read16(query, 10) == 0)
        return {};
    qsizetype at = questionSectionEnd(query);
    const int before = read16(query, 6) + read16(query, 8);
    for (int i = 0, n = recordCount(query); i < n && at >= 0; ++i) {
        const qsizetype end = recordEnd(query, at);
        if (end >= 0 && i >= before && recordType(query, at) == optType) {
            // Its class is the payload size the asker takes.
            const qsizetype advertised = read16(query, skipWellFormedName(query, at, true) + 2);
            return {std::max(advertised, plainUdpSize), true};
        }
        at = end;
    }
    return {};
}

void truncateReply(QByteArray& reply, qsizetype limit, bool keepOpt)
{
    if (reply.size() <= limit || reply.size() < headerSize)
        return;
    limit = std::max(limit, headerSize);
    QByteArray out = reply.first(headerSize);
    out[2] = char(quint8(out[2]) | tcBit);
    for (int i = 4; i < headerSize; ++i)
        out[i] = 0;
    const qsizetype questionEnd = questionSectionEnd(reply);
    if (questionEnd < 0 || questionEnd > limit) {
        reply = out; // no room even for the question: the header alone says to ask again
        return;
    }
    out.append(reply.sliced(headerSize, questionEnd - headerSize));
    out[4] = reply[4];
    out[5] = reply[5];

    // The records that can be delimited, in order; the rest cannot be sent whole.
    struct Record {
        qsizetype start, end;
        int section; // 0 answer, 1 authority, 2 additional
        bool isOpt;
    };
    QVarLengthArray<Record, 32> records;
    const int answers = read16(reply, 6), authorities = read16(reply, 8);
    qsizetype at = questionEnd;
    for (int i = 0, n = recordCount(reply); i < n; ++i) {
        const qsizetype end = recordEnd(reply, at);
        if (end < 0)
            break;
        const int section = i < answers ? 0 : i < answers + authorities ? 1 : 2;
        records.append({at, end, section, section == 2 && recordType(reply, at) == optType});
        at = end;
    }
    // The first OPT record, kept when asked for and when it fits at all.
    const Record* opt = std::find_if(records.cbegin(), records.cend(), [](const Record& r) { return r.isOpt; });
    if (!keepOpt || opt == records.cend() || out.size() + (opt->end - opt->start) > limit)
        opt = nullptr;
    qsizetype room = limit - out.size() - (opt ? opt->end - opt->start : 0);
    int kept[3] = {0, 0, 0};
    for (const Record& r : records) {
        if (r.isOpt)
            continue;
        if (r.end - r.start > room)
            break; // later records without this one would answer something else
        out.append(reply.sliced(r.start, r.end - r.start));
        room -= r.end - r.start;
        ++kept[r.section];
    }
    if (opt) {
        out.append(reply.sliced(opt->start, opt->end - opt->start));
        ++kept[2];
    }
    for (int section = 0; section < 3; ++section) {
        out[6 + 2 * section] = char(kept[section] >> 8);
        out[7 + 2 * section] = char(kept[section] & 0xFF);
    }
    reply = std::move(out);
}

} // namespace quelmo::dns
