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
// Close with status 1000.
QByteArray closeFrame(const Mask& mask);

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

// Buffers the bytes of the stream and hands out every complete frame: several frames in one
// read and a frame split over several reads both come out whole.
class FrameReader {
public:
    // Frames larger than this are a protocol error; the channel carries short commands.
    static constexpr quint64 maxPayload = 64 * 1024;

    void append(QByteArrayView bytes) { m_buffer.append(bytes.data(), bytes.size()); }
    // The next complete frame, or none until more bytes come (or after an error).
    std::optional<Frame> next();
    bool failed() const { return m_failed; }
    void reset();

private:
    QByteArray m_buffer;
    bool m_failed = false;
};

// The command text of a text frame: none when it is empty or not UTF-8.
std::optional<QString> textOf(const Frame& frame);

} // namespace quelmo::ws
