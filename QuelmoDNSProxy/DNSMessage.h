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
// A question: a name of at most 255 bytes, its type and class.
inline constexpr qsizetype maxQuestionSize = 255 + 4;
// Queries are a few dozen bytes; EDNS options and padding keep them well under this.
inline constexpr qsizetype maxQuerySize = 4096;

inline constexpr int formatError = 1;
inline constexpr int serverFailure = 2;
inline constexpr int notImplemented = 4;

// What becomes of a datagram before anything else looks at it. Only a well-formed query (one
// question, opcode QUERY, QR clear, at most maxQuerySize bytes, every record inside the message
// and nothing after the last, at most one OPT record) of EDNS version 0 or without EDNS goes on
// to the cache and the resolvers; anything else is answered here with FORMERR (NOTIMP for
// another opcode, BADVERS for a later EDNS version), or dropped when it has no header to answer
// with or is itself a response.
enum class QueryVerdict { Query, FormatError, NotImplemented, BadVersion, Drop };
QueryVerdict checkQuery(QByteArrayView datagram);

// Whether a datagram could be a DNS message at all, whatever checkQuery makes of it: a header
// whose counted questions and records lie inside the datagram (names of labels ended by the
// root or a pointer, never followed), whatever comes after them, or a header counting at least
// one question whose first is there, with a type, whatever else is missing or follows (a server
// could read a question from it). Anything else is some other protocol's: the proxy answers both
// kinds alike, and names the senders of the other kind in its log.
bool couldBeDnsMessage(QByteArrayView datagram);

// The queried name, lower case, labels joined by "."; none when it cannot be read.
std::optional<QString> parseQueryName(QByteArrayView message);

// What of a query changes the answer besides its question: the DO bit of its OPT record (a
// signed answer, with RRSIG and NSEC records) and its CD bit (an answer the resolver did not
// check). Whether it speaks EDNS at all does not: every query goes upstream with an OPT record.
inline constexpr char dnssecOkBit = 0x01;
inline constexpr char checkingDisabledBit = 0x02;
struct ReplyRoom;
char askerBits(QByteArrayView query);
char askerBits(QByteArrayView query, const ReplyRoom& room); // room: replyRoom(query)

// The cache key of a message: its first question (name, type, class) with the name's letters in
// lower case, as DNS names compare, then one byte of askerBits; none when the question is not
// well-formed.
std::optional<QByteArray> cacheKey(QByteArrayView message);
inline constexpr qsizetype maxKeySize = maxQuestionSize + 1;
// How many bytes that question takes from offset 12: 0 when there is none.
qsizetype questionSize(QByteArrayView message);
// Writes the key of a question of `questionSize` bytes (at most maxQuestionSize) to `out`:
// the folded question, then the asker's bits.
void writeKey(QByteArrayView question, char bits, char* out);

// What goes upstream for a key, for a client's query and for a refresh alike: ID 0 (RFC 8484),
// recursion desired, the key's CD bit, its question, and an OPT record of the proxy's with the
// key's DO bit and no options. Nothing else of the client's query goes out: another asker's
// RD=0 would fetch a referral, its EDNS options (a cookie, its subnet) are its own.
QByteArray queryForKey(QByteArrayView key);

// Whether `reply` is a well-formed response that answers the question of `key`: QR set, opcode
// QUERY, one question equal to the key's, every record inside the message.
bool answersQuestion(QByteArrayView reply, QByteArrayView key);
// The same, and it carries the query's ID: the reply to this very query.
bool isReplyTo(QByteArrayView reply, QByteArrayView query);

// Seconds to live of the first answer record, or 60 when it cannot be read.
double firstAnswerTTL(QByteArrayView message);

// The reply a client gets when resolution failed: its own header with QR set and RCODE 2, no
// records, and its question section.
QByteArray makeServFailReply(QByteArrayView query);
// The reply to a datagram the proxy refuses: the header with QR set, `rcode` and no records.
QByteArray makeErrorReply(QByteArrayView query, int rcode);
// The reply to a query of another opcode: the header with QR set, NOTIMP and no records but,
// when the query has an OPT record, one of the proxy's (version 0, the asker's DO bit).
QByteArray makeNotImplementedReply(QByteArrayView query);
// The reply to a query of an EDNS version above 0 (RFC 6891, section 6.1.3): its question and
// one OPT record of version 0 with the extended RCODE BADVERS, the asker's DO bit and no
// records. Made here for every such query, never from the cache nor kept in it.
QByteArray makeBadVersionReply(QByteArrayView query);

// A reply made to answer `query`, whichever query fetched it: the query's ID, its spelling of
// the name and its RD and CD flags, with RA set (the proxy recurses for everyone), laid out for
// what the asker takes (see layOutReply).
QByteArray answerForQuery(QByteArrayView storedReply, QByteArrayView query);
QByteArray answerForQuery(QByteArrayView storedReply, QByteArrayView query, const ReplyRoom& room);
// The same, in place.
void fitToQuery(QByteArray& reply, QByteArrayView query);

// How large a UDP reply the asker of a query takes: 512 bytes without EDNS, else the size its
// OPT record advertises, never less than 512 (RFC 6891); and whether it speaks EDNS at all.
inline constexpr qsizetype plainUdpSize = 512;
struct ReplyRoom {
    qsizetype size = plainUdpSize;
    bool edns = false;     // the query carries an OPT record
    bool dnssecOk = false; // and its DO bit is set
    int version = 0;       // of that record
};
ReplyRoom replyRoom(QByteArrayView query);

// The UDP payload the proxy itself takes, as its replies' OPT records say.
inline constexpr quint16 proxyUdpSize = 1232;

// Lays a reply out for an asker with `room` (RFC 6891): the reply's own OPT records go; an EDNS
// asker gets one OPT record, last, with the proxy's UDP size, its own DO bit, the reply's
// extended RCODE and no options. The records follow the question whole and in their order for
// as long as they fit in room.size; TC is set when an answer or authority record was left out,
// not when only additional records were (RFC 2181, section 9).
// Every name is written anew (pointing only at names written before it), so each reads back as
// it did in the whole reply wherever its record now stands.
void layOutReply(QByteArray& reply, const ReplyRoom& room);

inline int rcode(QByteArrayView message)
{
    return message.size() < headerSize ? -1 : (quint8(message[3]) & 0x0F);
}

// The upper eight bits of a reply's RCODE, from its OPT record (RFC 6891): 0 without one.
int extendedRcode(QByteArrayView message);

inline bool isTruncated(QByteArrayView message)
{
    return message.size() >= headerSize && (quint8(message[2]) & 0x02);
}

} // namespace quelmo::dns
