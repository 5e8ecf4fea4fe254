#pragma once

// DNS messages for the stand-in's resolver tests: a query in wire format and the records of a
// reply, read as text.

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

namespace quelmo::test {

// A recursive query with id 0x1234 for one name.
inline QByteArray dnsQuery(const QByteArray& name, quint16 type)
{
    QByteArray q = QByteArray::fromHex("123401000001000000000000");
    for (const QByteArray& label : name.split('.')) {
        q.append(char(label.size()));
        q.append(label);
    }
    q.append('\0');
    q.append(char(type >> 8)).append(char(type & 0xff)).append('\0').append('\1');
    return q;
}

// A reply's code and its answer records as "owner TYPE data" ("a.test A 127.0.0.1",
// "www.google.com CNAME google.safesearch.quelmo.test"); rcode -1 when it is no reply to dnsQuery.
struct DnsReply {
    int rcode = -1;
    QStringList records;
};

namespace detail {
inline QString readName(const QByteArray& m, qsizetype& at)
{
    QStringList labels;
    qsizetype pos = at;
    qsizetype after = -1;
    for (int hops = 0; pos < m.size() && hops < 16;) {
        const quint8 len = quint8(m[pos]);
        if ((len & 0xC0) == 0xC0) {
            if (after < 0)
                after = pos + 2;
            pos = ((len & 0x3F) << 8) | quint8(m[pos + 1]);
            ++hops;
            continue;
        }
        if (len == 0) {
            ++pos;
            break;
        }
        labels << QString::fromLatin1(m.mid(pos + 1, len));
        pos += 1 + len;
    }
    at = after >= 0 ? after : pos;
    return labels.join(QLatin1Char('.'));
}
} // namespace detail

inline DnsReply readDnsReply(const QByteArray& m)
{
    DnsReply reply;
    if (m.size() < 12 || m.left(2) != QByteArray::fromHex("1234"))
        return reply;
    auto u16 = [&m](qsizetype at) { return quint16((quint8(m[at]) << 8) | quint8(m[at + 1])); };
    reply.rcode = quint8(m[3]) & 0x0f;
    const int answers = u16(6);
    qsizetype at = 12;
    detail::readName(m, at);
    at += 4;
    for (int i = 0; i < answers && at < m.size(); ++i) {
        const QString owner = detail::readName(m, at);
        const quint16 type = u16(at);
        const quint16 length = u16(at + 8);
        at += 10;
        const QByteArray data = m.mid(at, length);
        QString text;
        if (type == 1 || type == 28) {
            QHostAddress address;
            if (type == 1)
                address.setAddress(quint32((quint8(data[0]) << 24) | (quint8(data[1]) << 16) | (quint8(data[2]) << 8) | quint8(data[3])));
            else
                address.setAddress(reinterpret_cast<const quint8*>(data.constData()));
            text = QStringLiteral("%1 %2").arg(type == 1 ? QStringLiteral("A") : QStringLiteral("AAAA"), address.toString());
        } else if (type == 5) {
            qsizetype nameAt = at;
            text = QStringLiteral("CNAME ") + detail::readName(m, nameAt);
        } else {
            text = QStringLiteral("TYPE%1").arg(type);
        }
        reply.records << owner + QLatin1Char(' ') + text;
        at += length;
    }
    return reply;
}

} // namespace quelmo::test
