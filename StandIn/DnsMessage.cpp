#include "DnsMessage.h"

#include <QtEndian>

namespace quelmo::standin::dns {

namespace {

quint16 read16(const QByteArray& m, qsizetype at)
{
    return quint16((quint8(m[at]) << 8) | quint8(m[at + 1]));
}

void put16(QByteArray& out, quint16 v)
{
    out.append(char(v >> 8));
    out.append(char(v & 0xff));
}

void put32(QByteArray& out, quint32 v)
{
    put16(out, quint16(v >> 16));
    put16(out, quint16(v & 0xffff));
}

// Reads the name at `at`; on return `at` is just past the name in the question.
std::optional<QString> readName(const QByteArray& m, qsizetype& at)
{
    QStringList labels;
    qsizetype pos = at;
    qsizetype end = -1; // where the question continues after the first pointer
    int nameBytes = 0;
    int jumps = 0;
    while (true) {
        if (pos >= m.size())
            return std::nullopt;
        const quint8 len = quint8(m[pos]);
        if ((len & 0xC0) == 0xC0) {
            if (pos + 1 >= m.size() || ++jumps > 16)
                return std::nullopt;
            const qsizetype target = ((len & 0x3F) << 8) | quint8(m[pos + 1]);
            if (target >= pos)
                return std::nullopt; // only backwards, so no loops
            if (end < 0)
                end = pos + 2;
            pos = target;
            continue;
        }
        if (len & 0xC0)
            return std::nullopt;
        if (len == 0) {
            ++pos;
            break;
        }
        if (pos + 1 + len > m.size())
            return std::nullopt;
        nameBytes += len + 1;
        if (nameBytes > 255)
            return std::nullopt;
        labels << QString::fromLatin1(m.constData() + pos + 1, len).toLower();
        pos += 1 + len;
    }
    at = end >= 0 ? end : pos;
    return labels.join(QLatin1Char('.'));
}

} // namespace

QByteArray encodeName(const QString& name)
{
    QByteArray out;
    for (const QString& label : name.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const QByteArray bytes = label.toLatin1();
        out.append(char(bytes.size()));
        out.append(bytes);
    }
    out.append('\0');
    return out;
}

std::optional<Query> parseQuery(const QByteArray& message)
{
    if (message.size() < 12 || message.size() > 65535)
        return std::nullopt;
    Query q;
    q.id = read16(message, 0);
    q.flags = read16(message, 2);
    if (q.flags & 0x8000)
        return std::nullopt; // a response, not a query
    if (read16(message, 4) != 1)
        return std::nullopt;
    qsizetype at = 12;
    auto name = readName(message, at);
    if (!name || at + 4 > message.size())
        return std::nullopt;
    q.name = *name;
    q.type = read16(message, at);
    q.qclass = read16(message, at + 2);
    return q;
}

QByteArray buildResponse(const Query& query, Rcode rcode, const QList<Answer>& answers)
{
    QByteArray out;
    put16(out, query.id);
    const quint16 opcode = query.flags & 0x7800;
    const quint16 rd = query.flags & 0x0100;
    put16(out, quint16(0x8000 | opcode | rd | 0x0080 | (rcode & 0x0F)));
    put16(out, 1);
    put16(out, quint16(answers.size()));
    put16(out, 0);
    put16(out, 0);
    out.append(encodeName(query.name));
    put16(out, query.type);
    put16(out, query.qclass);
    for (const Answer& a : answers) {
        if (a.owner.isEmpty())
            put16(out, 0xC00C); // the question's name
        else
            out.append(encodeName(a.owner));
        put16(out, a.type);
        put16(out, 1);
        put32(out, a.ttl);
        put16(out, quint16(a.rdata.size()));
        out.append(a.rdata);
    }
    return out;
}

} // namespace quelmo::standin::dns
