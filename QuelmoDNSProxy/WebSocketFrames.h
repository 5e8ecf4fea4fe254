#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <functional>
#include <optional>

namespace quelmo::ws {

// The little of RFC 6455 the command channel speaks: a hand-written upgrade request, masked
// client frames (pong, close) and a reader of the server's frames.

using Mask = std::array<quint8, 4>;
// One random byte per draw; the monitor draws from the system's secure source.
using RandomByte = std::function<quint8()>;

Mask randomMask(const RandomByte& random);
// Base64 of 16 random bytes: 24 characters.
QByteArray randomKey(const RandomByte& random);
quint8 systemRandomByte();

QByteArray upgradeRequest(const QString& host, const QByteArray& key, const QString& deviceID);

enum Opcode : quint8 { Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

// A masked client frame with FIN set.
QByteArray maskedFrame(quint8 opcode, QByteArrayView payload, const Mask& mask);
QByteArray pongFrame(QByteArrayView pingPayload, const Mask& mask);
// Close statuses of RFC 6455 the channel sends.
inline constexpr quint16 normalClosure = 1000;
inline constexpr quint16 protocolError = 1002;
inline constexpr quint16 messageTooBig = 1009;
QByteArray closeFrame(const Mask& mask, quint16 status = normalClosure);
// The status a close frame's payload carries; 1000 when it carries none.
quint16 closeStatus(const QByteArray& payload);

// The server's reply to the upgrade, read from the bytes received so far.
struct UpgradeReply {
    enum Status { Incomplete, Accepted, Rejected } status = Incomplete;
    QString statusLine;       // the first line, for the log
    qsizetype headerEnd = 0;  // bytes of the reply; frames may follow in the same read
};
UpgradeReply readUpgradeReply(QByteArrayView received);

struct Frame {
    quint8 opcode = 0;
    QByteArray payload;
};

// Reads the server's frames from the stream and hands out whole messages: control frames as
// they come (also between the fragments of a message) and data messages joined from their
// fragments. Several frames in one read and a frame split over several reads both come out
// whole. Anything RFC 6455 forbids a server to send ends the reading, with the status the
// close frame must carry and the reason.
class FrameReader {
public:
    // Larger messages are refused (1009): the channel carries short commands.
    static constexpr quint64 maxPayload = 64 * 1024;
    static constexpr quint64 maxControlPayload = 125;

    void append(QByteArrayView bytes);
    // The next complete frame or message, or none until more bytes come (or after a failure).
    std::optional<Frame> next();
    bool failed() const { return m_failure != 0; }
    quint16 failure() const { return m_failure; }
    const QString& failureReason() const { return m_reason; }
    void reset();

private:
    std::optional<Frame> fail(quint16 status, const char* reason);

    QByteArray m_buffer;
    qsizetype m_offset = 0;              // bytes of m_buffer already read
    std::optional<Frame> m_fragments;    // a data message still being joined
    quint16 m_failure = 0;
    QString m_reason;
};

// The command text of a text frame: none when it is empty or not UTF-8.
std::optional<QString> textOf(const Frame& frame);

} // namespace quelmo::ws
