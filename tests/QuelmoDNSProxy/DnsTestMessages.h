#pragma once

#include <QByteArray>
#include <QByteArrayList>

#include <initializer_list>

// Builds small DNS messages byte by byte for the tests.
namespace dnstest {

inline QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out += char(v);
    return out;
}

inline QByteArray u16(int v) { return bytes({(v >> 8) & 0xFF, v & 0xFF}); }
inline QByteArray u32(quint32 v) { return bytes({int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)}); }

inline QByteArray name(const QByteArray& dotted)
{
    QByteArray out;
    for (const QByteArray& label : dotted.split('.')) {
        if (label.isEmpty())
            continue;
        out += char(label.size());
        out += label;
    }
    out += char(0);
    return out;
}

inline QByteArray header(int id, int flags2, int flags3, int qd, int an, int ns = 0, int ar = 0)
{
    return u16(id) + bytes({flags2, flags3}) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// A query for `qname` type A class IN with RD set.
inline QByteArray query(int id, const QByteArray& qname, int type = 1)
{
    return header(id, 0x01, 0x00, 1, 0) + name(qname) + u16(type) + u16(1);
}

// A reply with one A record (owner a pointer to the question) holding `ttl`, or no answer
// when `ttl` is negative.
inline QByteArray reply(int id, const QByteArray& qname, qint64 ttl, int rcode = 0)
{
    const bool answer = ttl >= 0;
    QByteArray out = header(id, 0x81, 0x80 | rcode, 1, answer ? 1 : 0) + name(qname) + u16(1) + u16(1);
    if (answer)
        out += bytes({0xC0, 0x0C}) + u16(1) + u16(1) + u32(quint32(ttl)) + u16(4) + bytes({192, 0, 2, 1});
    return out;
}

} // namespace dnstest
