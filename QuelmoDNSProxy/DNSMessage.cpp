#include "DNSMessage.h"

#include <QStringDecoder>
#include <QStringList>
#include <QVarLengthArray>

#include <algorithm>
#include <array>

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

// Steps over a well-formed name: labels of at most 63 bytes, at most `maxLength` bytes in all,
// ended by a zero byte or (where allowed) a pointer. -1 when it is not one or runs past the end.
qsizetype skipWellFormedName(QByteArrayView m, qsizetype at, bool pointers, qsizetype maxLength = 255)
{
    const qsizetype start = at;
    while (at < m.size()) {
        const quint8 b = quint8(m[at]);
        if (b == 0)
            return at + 1 - start <= maxLength ? at + 1 : -1;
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
constexpr qsizetype optSize = 11;

// The proxy's own OPT record: the root as owner, the proxy's UDP size, `extendedRcode`, version
// 0, the DO bit when asked, no options.
std::array<char, optSize> proxyOpt(quint8 extendedRcode, bool dnssecOk)
{
    return {0, 0, char(optType), char(proxyUdpSize >> 8), char(proxyUdpSize & 0xFF), char(extendedRcode), 0, char(dnssecOk ? 0x80 : 0), 0, 0, 0};
}

// The type of a record at `start` that recordEnd delimits.
quint16 recordType(QByteArrayView m, qsizetype start)
{
    return read16(m, skipWellFormedName(m, start, true));
}

// How many OPT records there are among the records from `at` on, which recordsEndTheMessage
// has delimited.
int optRecords(QByteArrayView m, qsizetype at)
{
    int count = 0;
    for (int i = 0, n = recordCount(m); i < n; ++i) {
        count += recordType(m, at) == optType;
        at = recordEnd(m, at);
    }
    return count;
}

// Where the fields (type onwards) of the record at `at` start, or -1. An OPT record is known by
// its type whatever its owner (RFC 6891 gives it no name to read): one whose owner is not a
// well-formed name, such as one of over 255 bytes, is still stepped over whole.
qsizetype recordFields(QByteArrayView m, qsizetype at)
{
    if (const qsizetype fields = skipWellFormedName(m, at, true); fields >= 0)
        return fields;
    while (at < m.size() && m[at] != 0 && quint8(m[at]) <= 63)
        at += 1 + quint8(m[at]);
    if (at >= m.size() || (m[at] != 0 && quint8(m[at]) < 0xC0))
        return -1;
    at += m[at] == 0 ? 1 : 2;
    return at + 10 <= m.size() && read16(m, at) == optType ? at : -1;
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
constexpr quint8 tcBit = 0x02;
constexpr quint8 rdBit = 0x01;
constexpr quint8 raBit = 0x80;
constexpr quint8 cdBit = 0x10;

char folded(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// End of the question (`record` false) or the record at `at` as the message lays it out,
// whatever its name's length: -1 when a name is none or it runs past the message.
qsizetype laidOutEntryEnd(QByteArrayView m, qsizetype at, bool record)
{
    at = skipWellFormedName(m, at, true, m.size());
    const qsizetype fields = record ? 10 : 4;
    if (at < 0 || at + fields > m.size())
        return -1;
    at += fields + (record ? read16(m, at + 8) : 0);
    return at > m.size() ? -1 : at;
}

} // namespace

namespace {

// End of the first question as a server reading it alone lays it out: labels ended by the root
// or by a pointer to an earlier byte (only the header lies before it, yet a server reads what
// is there as a name), then type and class; -1 when there is none.
qsizetype firstQuestionEnd(QByteArrayView m)
{
    qsizetype at = headerSize;
    for (;;) {
        if (at >= m.size())
            return -1;
        const quint8 b = quint8(m[at]);
        if (b == 0) {
            at += 1;
            break;
        }
        if (b >= 0xC0) {
            if (at + 2 > m.size() || (((b & 0x3F) << 8) | quint8(m[at + 1])) >= at)
                return -1;
            at += 2;
            break;
        }
        if (b > 63)
            return -1;
        at += b + 1;
    }
    return at + 4 <= m.size() ? at + 4 : -1;
}

} // namespace

bool couldBeDnsMessage(QByteArrayView m)
{
    if (m.size() < headerSize)
        return false;
    const int questions = read16(m, 4);
    qsizetype at = headerSize;
    for (int i = 0, n = questions + recordCount(m); i < n && at >= 0; ++i)
        at = laidOutEntryEnd(m, at, i >= questions);
    if (at >= 0)
        return true;
    // A lenient server answers the first question whatever the counts say and whatever follows
    // it. Type 0 is reserved: no question asks for it.
    const qsizetype end = firstQuestionEnd(m);
    return questions >= 1 && end >= 0 && read16(m, end - 4) != 0;
}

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
    // At most one OPT record (RFC 6891, section 6.1.1).
    if (optRecords(m, end) > 1)
        return QueryVerdict::FormatError;
    if (replyRoom(m).version != 0)
        return QueryVerdict::BadVersion;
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

namespace {

// Writes a question with its name's letters in lower case. Only the name folds: type and class
// are numbers whose bytes may look like letters.
void foldQuestion(QByteArrayView question, char* out)
{
    const qsizetype name = question.size() - 4;
    std::transform(question.begin(), question.begin() + name, out, folded);
    std::copy(question.begin() + name, question.end(), out + name);
}

} // namespace

char askerBits(QByteArrayView query, const ReplyRoom& room)
{
    if (query.size() < headerSize)
        return 0;
    return char((room.dnssecOk ? dnssecOkBit : 0) | (quint8(query[3]) & cdBit ? checkingDisabledBit : 0));
}

char askerBits(QByteArrayView query)
{
    return askerBits(query, replyRoom(query));
}

void writeKey(QByteArrayView question, char bits, char* out)
{
    foldQuestion(question, out);
    out[question.size()] = bits;
}

std::optional<QByteArray> cacheKey(QByteArrayView m)
{
    const qsizetype size = questionSize(m);
    if (size == 0)
        return std::nullopt;
    QByteArray key(size + 1, Qt::Uninitialized);
    writeKey(m.sliced(headerSize, size), askerBits(m), key.data());
    return key;
}

QByteArray queryForKey(QByteArrayView key)
{
    if (key.isEmpty())
        return {};
    const char bits = key.back();
    const char header[headerSize] = {0, 0, char(rdBit), char(bits & checkingDisabledBit ? cdBit : 0), 0, 1, 0, 0, 0, 0, 0, 1};
    QByteArray query(header, headerSize);
    query.append(key.data(), key.size() - 1);
    query.append(proxyOpt(0, bits & dnssecOkBit).data(), optSize);
    return query;
}

bool answersQuestion(QByteArrayView reply, QByteArrayView key)
{
    if (reply.size() < headerSize || !isResponse(reply) || opcode(reply) != 0 || read16(reply, 4) != 1)
        return false;
    const qsizetype size = questionSize(reply);
    if (size != key.size() - 1 || size == 0)
        return false;
    char question[maxQuestionSize];
    foldQuestion(reply.sliced(headerSize, size), question);
    return QByteArrayView(question, size) == key.first(size) && recordsEndTheMessage(reply, headerSize + size);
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

QByteArray makeNotImplementedReply(QByteArrayView query)
{
    QByteArray reply = makeErrorReply(query, notImplemented);
    if (const ReplyRoom room = replyRoom(query); room.edns && !reply.isEmpty()) {
        reply[11] = 1;
        reply.append(proxyOpt(0, room.dnssecOk).data(), optSize);
    }
    return reply;
}

QByteArray makeBadVersionReply(QByteArrayView query)
{
    const qsizetype end = wellFormedQuestionEnd(query);
    if (end < 0)
        return makeErrorReply(query, formatError);
    // BADVERS is 16: the header's four bits say 0, the OPT record's eight upper bits 1.
    constexpr quint8 badVersion = 16 >> 4;
    QByteArray reply = query.first(end).toByteArray();
    reply[2] = char(0x80 | (quint8(query[2]) & rdBit));
    reply[3] = char(raBit | (quint8(query[3]) & cdBit));
    const char counts[] = {0, 1, 0, 0, 0, 0, 0, 1};
    std::copy(counts, counts + sizeof counts, reply.data() + 4);
    reply.append(proxyOpt(badVersion, replyRoom(query).dnssecOk).data(), optSize);
    return reply;
}

namespace {

// Where the fields (type onwards) of a message's OPT record start: the first record of type 41
// in the additional section; -1 when there is none.
qsizetype optFields(QByteArrayView m)
{
    if (m.size() < headerSize || read16(m, 10) == 0)
        return -1;
    qsizetype at = questionSectionEnd(m);
    const int before = read16(m, 6) + read16(m, 8);
    for (int i = 0, n = recordCount(m); i < n && at >= 0; ++i) {
        const qsizetype end = recordEnd(m, at);
        if (end >= 0 && i >= before && recordType(m, at) == optType)
            return skipWellFormedName(m, at, true);
        at = end;
    }
    return -1;
}

} // namespace

ReplyRoom replyRoom(QByteArrayView query)
{
    const qsizetype fields = optFields(query);
    if (fields < 0)
        return {};
    // The class is the payload size the asker takes; the TTL holds the extended RCODE, the
    // version and the flags, whose top bit is DO.
    const qsizetype advertised = read16(query, fields + 2);
    return {std::max(advertised, plainUdpSize), true, bool(quint8(query[fields + 6]) & 0x80), quint8(query[fields + 5])};
}

int extendedRcode(QByteArrayView message)
{
    const qsizetype fields = optFields(message);
    return fields < 0 ? 0 : quint8(message[fields + 4]);
}

namespace {

// A message being written: on the stack for the usual sizes, copied out once at the end.
using Out = QVarLengthArray<char, 1536>;

// A name as it reads, pointers followed: its labels and the zero byte, at most 255 bytes.
struct Name {
    char bytes[255];
    int size = 0;
};

// Reads the name at `at`, following pointers wherever they lead in the message. Returns where
// the name ends as it stands at `at`, or -1 when it does not read as a name.
qsizetype readName(QByteArrayView m, qsizetype at, Name& name)
{
    name.size = 0;
    qsizetype end = -1;
    for (int jumps = 0; at < m.size();) {
        const quint8 b = quint8(m[at]);
        if (b >= 0xC0) {
            if (at + 2 > m.size() || ++jumps > 127)
                return -1;
            if (end < 0)
                end = at + 2;
            at = ((b & 0x3F) << 8) | quint8(m[at + 1]);
            continue;
        }
        // Room for the label and, after a label, at least the zero byte.
        if (b > 63 || at + 1 + b > m.size() || name.size + 1 + b > (b ? 254 : 255))
            return -1;
        std::copy_n(m.data() + at, 1 + b, name.bytes + name.size);
        name.size += 1 + b;
        if (b == 0)
            return end < 0 ? at + 1 : end;
        at += 1 + b;
    }
    return -1;
}

// Writes names into a message being built, pointing at a suffix already written where there
// is one. Suffixes match byte for byte, so every name reads back exactly as it was given.
class NameWriter {
public:
    void write(Out& out, const Name& name, bool compress)
    {
        qsizetype at = 0;
        const qsizetype firstNew = m_suffixes.size();
        int pointer = -1;
        for (; at < name.size - 1; at += 1 + quint8(name.bytes[at])) {
            const QByteArrayView suffix(name.bytes + at, name.size - at);
            if (compress && (pointer = find(suffix)) >= 0)
                break;
            // Pointers reach the first 16 KiB only; the table stays small whatever is written.
            if (out.size() + at < 0x4000 && m_suffixes.size() < maxSuffixes)
                m_suffixes.append({quint16(out.size() + at), quint16(m_bytes.size() + at), quint8(suffix.size())});
        }
        out.append(name.bytes, at);
        if (pointer >= 0) {
            out.append(char(0xC0 | (pointer >> 8)));
            out.append(char(pointer & 0xFF));
        } else {
            out.append('\0');
        }
        if (m_suffixes.size() > firstNew)
            m_bytes.append(name.bytes, name.size);
    }

    // Forgets what was written from `offset` on, after a record is taken back out.
    void forgetFrom(qsizetype offset)
    {
        while (!m_suffixes.isEmpty() && m_suffixes.last().offset >= offset)
            m_suffixes.removeLast();
        m_bytes.resize(m_suffixes.isEmpty() ? 0 : m_suffixes.last().from + m_suffixes.last().size);
    }

private:
    static constexpr qsizetype maxSuffixes = 256;
    struct Suffix {
        quint16 offset; // in the message
        quint16 from;   // in m_bytes
        quint8 size;
    };

    int find(QByteArrayView suffix) const
    {
        for (const Suffix& s : m_suffixes) {
            if (s.size == suffix.size() && std::equal(suffix.begin(), suffix.end(), m_bytes.data() + s.from))
                return s.offset;
        }
        return -1;
    }

    QVarLengthArray<Suffix, 32> m_suffixes;
    QVarLengthArray<char, 512> m_bytes;
};

// Where the RDATA of a type holds names: fields in order, the rest copied as it stands. Names
// of the RFC 1035 types may be compressed when written; the others are read compressed (some
// servers do) but written whole (RFC 3597, section 4).
enum Field : qint8 { End = 0, NameField = -1, PlainName = -2, Text = -3 }; // > 0: that many fixed bytes
struct RdataLayout {
    quint16 type;
    qint8 fields[6];
};
constexpr RdataLayout rdataLayouts[] = {
    {2, {NameField}},  {3, {NameField}},  {4, {NameField}},           {5, {NameField}},
    {6, {NameField, NameField}},          {7, {NameField}},           {8, {NameField}},
    {9, {NameField}},  {12, {NameField}}, {14, {NameField, NameField}}, {15, {2, NameField}},
    {17, {PlainName, PlainName}},         {18, {2, PlainName}},       {21, {2, PlainName}},
    {24, {18, PlainName}},                {26, {2, PlainName, PlainName}}, {30, {PlainName}},
    {33, {6, PlainName}},                 {35, {4, Text, Text, Text, PlainName}},
    {36, {2, PlainName}},                 {39, {PlainName}},
};

const qint8* rdataFields(quint16 type)
{
    for (const RdataLayout& layout : rdataLayouts) {
        if (layout.type == type)
            return layout.fields;
    }
    return nullptr;
}

// Writes the RDATA at [at, end) of a record of `type` with its names written anew. False when
// a name does not read or a field runs past the RDATA.
bool writeRdata(QByteArrayView m, qsizetype at, qsizetype end, quint16 type, NameWriter& names, Out& out)
{
    if (const qint8* fields = rdataFields(type)) {
        Name name;
        for (int i = 0; i < 6 && fields[i] != End; ++i) {
            qsizetype next;
            if (fields[i] > 0) {
                next = at + fields[i];
            } else if (fields[i] == Text) {
                next = at < end ? at + 1 + quint8(m[at]) : end + 1;
            } else {
                next = readName(m, at, name);
                if (next < 0 || next > end)
                    return false;
                names.write(out, name, fields[i] == NameField);
                at = next;
                continue;
            }
            if (next > end)
                return false;
            out.append(m.data() + at, next - at);
            at = next;
        }
    }
    out.append(m.data() + at, end - at);
    return true;
}

void put16(char* out, int value)
{
    out[0] = char(value >> 8);
    out[1] = char(value & 0xFF);
}

QByteArray laidOut(QByteArrayView in, const ReplyRoom& room)
{
    const qsizetype limit = std::max(room.size, plainUdpSize);
    // Room left for the records: the asker's OPT record comes last whatever else fits.
    const qsizetype budget = limit - (room.edns ? optSize : 0);
    Out out;
    out.append(in.data(), 4);
    out.resize(headerSize, 0);
    NameWriter names;
    Name name;

    // Whether an answer or authority record was left out: only that sets TC. Additional records
    // are extra information a client does without (RFC 2181, section 9).
    bool answersCut = false;
    qsizetype at = headerSize;
    const int questions = read16(in, 4);
    for (int i = 0; i < questions && at >= 0 && out.size() <= budget; ++i) {
        at = readName(in, at, name);
        if (at >= 0 && at + 4 <= in.size()) {
            names.write(out, name, true);
            out.append(in.data() + at, 4);
            at += 4;
        } else {
            at = -1;
        }
    }
    quint8 extendedRcode = 0;
    bool optSeen = false;
    int kept[3] = {0, 0, 0};
    if (at < 0 || out.size() > budget) {
        // Not even the question fits: the header alone says to ask again.
        out.resize(headerSize);
        answersCut = true;
    } else {
        put16(out.data() + 4, questions);
        const int answers = read16(in, 6), authorities = read16(in, 8);
        bool full = false; // once a record is left out, none after it goes in
        for (int i = 0, n = recordCount(in); i < n; ++i) {
            const int section = i < answers ? 0 : i < answers + authorities ? 1 : 2;
            const qsizetype record = at, nameEnd = recordFields(in, at);
            if (nameEnd < 0 || nameEnd + 10 > in.size() || nameEnd + 10 + read16(in, nameEnd + 8) > in.size()) {
                answersCut = answersCut || section < 2; // what is left cannot be delimited
                break;
            }
            const quint16 type = read16(in, nameEnd);
            const qsizetype rdata = nameEnd + 10;
            at = rdata + read16(in, nameEnd + 8);
            if (type == optType) {
                // Only the asker's own OPT record goes back, made here; the reply's gives its
                // extended RCODE, which the header's four bits continue.
                if (section == 2 && !std::exchange(optSeen, true))
                    extendedRcode = quint8(in[nameEnd + 4]);
                continue;
            }
            if (full) {
                answersCut = answersCut || section < 2;
                continue;
            }
            // A record whose names do not read is left out like one that does not fit.
            const qsizetype start = out.size();
            bool written = readName(in, record, name) >= 0;
            qsizetype lengthAt = 0;
            if (written) {
                names.write(out, name, true);
                out.append(in.data() + nameEnd, 8); // type, class, TTL
                lengthAt = out.size();
                out.resize(out.size() + 2);
                written = writeRdata(in, rdata, at, type, names, out) && out.size() - lengthAt - 2 <= 0xFFFF;
            }
            if (!written || out.size() > budget) {
                out.resize(start);
                names.forgetFrom(start);
                full = true;
                answersCut = answersCut || section < 2;
                continue;
            }
            put16(out.data() + lengthAt, int(out.size() - lengthAt - 2));
            ++kept[section];
        }
    }
    if (room.edns) {
        out.append(proxyOpt(extendedRcode, room.dnssecOk).data(), optSize);
        ++kept[2];
    }
    for (int section = 0; section < 3; ++section)
        put16(out.data() + 6 + 2 * section, kept[section]);
    if (answersCut)
        out[2] = char(quint8(out[2]) | tcBit);
    return QByteArray(out.data(), out.size());
}

} // namespace

void layOutReply(QByteArray& reply, const ReplyRoom& room)
{
    if (reply.size() >= headerSize)
        reply = laidOut(reply, room);
}

QByteArray answerForQuery(QByteArrayView storedReply, QByteArrayView query)
{
    return answerForQuery(storedReply, query, replyRoom(query));
}

QByteArray answerForQuery(QByteArrayView storedReply, QByteArrayView query, const ReplyRoom& room)
{
    if (storedReply.size() < headerSize || query.size() < headerSize)
        return storedReply.toByteArray();
    QByteArray reply = laidOut(storedReply, room);
    char* bytes = reply.data();
    bytes[0] = query[0];
    bytes[1] = query[1];
    bytes[2] = char((quint8(bytes[2]) & ~rdBit) | (quint8(query[2]) & rdBit));
    bytes[3] = char((quint8(bytes[3]) & ~cdBit) | (quint8(query[3]) & cdBit) | raBit);
    // The asker's spelling of the name: a client that varies the case of its names checks it.
    // The question is the first name written, so it stands whole at offset 12.
    const qsizetype size = questionSize(query);
    if (size > 4 && size == questionSize(reply))
        std::copy(query.begin() + headerSize, query.begin() + headerSize + size - 4, bytes + headerSize);
    return reply;
}

void fitToQuery(QByteArray& reply, QByteArrayView query)
{
    reply = answerForQuery(reply, query);
}

} // namespace quelmo::dns
