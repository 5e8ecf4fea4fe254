#include "DNSMessage.h"

#include <QStringDecoder>
#include <QStringList>

namespace quelmo::dns {

namespace {

quint16 read16(QByteArrayView m, qsizetype at)
{
    return quint16((quint8(m[at]) << 8) | quint8(m[at + 1]));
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

// End of the question section, or -1 when it runs past the message.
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

} // namespace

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

qsizetype cacheKeyLength(QByteArrayView m)
{
    if (m.size() <= headerSize)
        return 0;
    qsizetype at = headerSize;
    while (at < m.size()) {
        const quint8 b = quint8(m[at]);
        if (b == 0) {
            ++at;
            break;
        }
        at += b + 1;
    }
    // A walk that ran off the end without its zero byte lands at or past the end, so the
    // question's end lies beyond it too.
    const qsizetype end = at + 4;
    return end > m.size() ? 0 : end - headerSize;
}

std::optional<QByteArray> cacheKey(QByteArrayView m)
{
    const qsizetype length = cacheKeyLength(m);
    if (length == 0)
        return std::nullopt;
    return m.sliced(headerSize, length).toByteArray();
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
    reply[3] = char((quint8(reply[3]) & 0xF0) | 0x02);
    for (int i = 6; i < headerSize; ++i)
        reply[i] = 0;
    return reply;
}

QByteArray answerForQuery(QByteArrayView storedReply, QByteArrayView query)
{
    QByteArray reply = storedReply.toByteArray();
    if (reply.size() >= 2 && query.size() >= 2) {
        reply[0] = query[0];
        reply[1] = query[1];
    }
    return reply;
}

} // namespace quelmo::dns
