#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace quelmo::dns {

// Wire facts of RFC 1035 the proxy relies on. DNS messages travel as opaque bytes; only these
// readers look inside, and none of them reads past the end of the message.
inline constexpr qsizetype headerSize = 12;
inline constexpr double defaultTTL = 60;

// The queried name, lower case, labels joined by "."; none when it cannot be read.
std::optional<QString> parseQueryName(QByteArrayView message);

// QNAME, QTYPE and QCLASS of the first question exactly as they stand; none when they cannot
// be delimited.
std::optional<QByteArray> cacheKey(QByteArrayView message);
// The same bytes without a copy: they start at offset 12; 0 when there is no key.
qsizetype cacheKeyLength(QByteArrayView message);

// Seconds to live of the first answer record, or 60 when it cannot be read.
double firstAnswerTTL(QByteArrayView message);

// The reply a client gets when resolution failed: its own header with QR set and RCODE 2, no
// records, and its question section.
QByteArray makeServFailReply(QByteArrayView query);

// A stored reply made to answer `query`: the stored bytes with the query's ID.
QByteArray answerForQuery(QByteArrayView storedReply, QByteArrayView query);

inline int rcode(QByteArrayView message)
{
    return message.size() < headerSize ? -1 : (quint8(message[3]) & 0x0F);
}

} // namespace quelmo::dns
