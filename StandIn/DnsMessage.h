#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace quelmo::standin::dns {

enum Type : quint16 { A = 1, CNAME = 5, AAAA = 28 };
enum Rcode : quint8 { NoError = 0, FormErr = 1, ServFail = 2, NXDomain = 3, Refused = 5 };

// The parts of a query the resolver answers from: one question, names in lower case without the
// final dot.
struct Query {
    quint16 id = 0;
    quint16 flags = 0;
    QString name;
    quint16 type = 0;
    quint16 qclass = 0;
};

struct Answer {
    quint16 type = 0;
    quint32 ttl = 0;
    QByteArray rdata;
    QString owner; // empty: the question's name
};

// Parses a query from outside bytes: bounds-checked, compression pointers only backwards, at
// most 255 name bytes; anything else gives nothing.
std::optional<Query> parseQuery(const QByteArray& message);

// An answer to `query`: its question echoed, RD copied, RA set, answers owned by the question
// name unless they name their own owner.
QByteArray buildResponse(const Query& query, Rcode rcode, const QList<Answer>& answers = {});

// A name in wire format (the rdata of a CNAME).
QByteArray encodeName(const QString& name);

} // namespace quelmo::standin::dns
