#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace quelmo::testing {

// One HTTP/1.1 request as a scripted test server receives it.
struct ReceivedRequest {
    QByteArray method;
    QByteArray path;
    QByteArray head; // request line and headers, without the blank line
    QByteArray body;

    // Takes the first whole request (its head, and its body by Content-Length) off the front of
    // what was received; none until all of it has come.
    static std::optional<ReceivedRequest> take(QByteArray& received)
    {
        const qsizetype headEnd = received.indexOf("\r\n\r\n");
        if (headEnd < 0)
            return std::nullopt;
        ReceivedRequest request;
        request.head = received.left(headEnd);
        qsizetype length = 0;
        for (const QByteArray& line : request.head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        if (received.size() < headEnd + 4 + length)
            return std::nullopt;
        request.body = received.mid(headEnd + 4, length);
        received.remove(0, headEnd + 4 + length);
        const QList<QByteArray> requestLine = request.head.left(request.head.indexOf("\r\n")).split(' ');
        request.method = requestLine.value(0);
        request.path = requestLine.value(1);
        return request;
    }
};

} // namespace quelmo::testing
