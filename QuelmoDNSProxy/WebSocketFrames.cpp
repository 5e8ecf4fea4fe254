#include "WebSocketFrames.h"

#include <QList>
#include <QRandomGenerator>
#include <QStringDecoder>

namespace quelmo::ws {

Mask randomMask(const RandomByte& random)
{
    return {random(), random(), random(), random()};
}

QByteArray randomKey(const RandomByte& random)
{
    QByteArray bytes(16, Qt::Uninitialized);
    for (auto& b : bytes)
        b = char(random());
    return bytes.toBase64();
}

quint8 systemRandomByte()
{
    return quint8(QRandomGenerator::system()->generate());
}

QByteArray upgradeRequest(const QString& host, const QByteArray& key, const QString& deviceID)
{
    QByteArray request;
    request += "GET / HTTP/1.1\r\n";
    request += "Host: " + host.toUtf8() + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    request += "X-Device-Id: " + deviceID.toUtf8() + "\r\n";
    request += "\r\n";
    return request;
}

QByteArray maskedFrame(quint8 opcode, QByteArrayView payload, const Mask& mask)
{
    QByteArray frame;
    frame.reserve(payload.size() + 14);
    frame += char(0x80 | opcode);
    const quint64 n = quint64(payload.size());
    if (n <= 125) {
        frame += char(0x80 | n);
    } else if (n <= 0xFFFF) {
        frame += char(0x80 | 126);
        frame += char(n >> 8);
        frame += char(n & 0xFF);
    } else {
        frame += char(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame += char((n >> shift) & 0xFF);
    }
    for (quint8 m : mask)
        frame += char(m);
    for (qsizetype i = 0; i < payload.size(); ++i)
        frame += char(quint8(payload[i]) ^ mask[i % 4]);
    return frame;
}

QByteArray pongFrame(QByteArrayView pingPayload, const Mask& mask)
{
    return maskedFrame(Pong, pingPayload, mask);
}

QByteArray closeFrame(const Mask& mask)
{
    static constexpr char normalClosure[] = {0x03, char(0xE8)};
    return maskedFrame(Close, QByteArrayView(normalClosure, 2), mask);
}

UpgradeReply readUpgradeReply(QByteArrayView received)
{
    UpgradeReply reply;
    const qsizetype lineEnd = received.indexOf(QByteArrayView("\r\n"));
    if (lineEnd < 0)
        return reply;
    reply.statusLine = QString::fromUtf8(received.first(lineEnd));
    if (!received.startsWith(QByteArrayView("HTTP/1.1 101"))) {
        reply.status = UpgradeReply::Rejected;
        return reply;
    }
    const qsizetype end = received.indexOf(QByteArrayView("\r\n\r\n"));
    if (end < 0)
        return reply;
    reply.status = UpgradeReply::Accepted;
    reply.headerEnd = end + 4;
    return reply;
}

std::optional<Frame> FrameReader::next()
{
    if (m_failed || m_buffer.size() < 2)
        return std::nullopt;
    const auto* b = reinterpret_cast<const quint8*>(m_buffer.constData());
    const bool masked = b[1] & 0x80;
    quint64 length = b[1] & 0x7F;
    qsizetype at = 2;
    if (length == 126) {
        if (m_buffer.size() < 4)
            return std::nullopt;
        length = (quint64(b[2]) << 8) | b[3];
        at = 4;
    } else if (length == 127) {
        if (m_buffer.size() < 10)
            return std::nullopt;
        length = 0;
        for (int i = 2; i < 10; ++i)
            length = (length << 8) | b[i];
        at = 10;
    }
    if (length > maxPayload) {
        m_failed = true;
        m_buffer.clear();
        return std::nullopt;
    }
    Mask mask{};
    if (masked) {
        if (m_buffer.size() < at + 4)
            return std::nullopt;
        mask = {b[at], b[at + 1], b[at + 2], b[at + 3]};
        at += 4;
    }
    if (quint64(m_buffer.size() - at) < length)
        return std::nullopt;
    Frame frame{quint8(b[0] & 0x0F), m_buffer.mid(at, qsizetype(length))};
    if (masked) {
        for (qsizetype i = 0; i < frame.payload.size(); ++i)
            frame.payload[i] = char(quint8(frame.payload[i]) ^ mask[i % 4]);
    }
    m_buffer.remove(0, at + qsizetype(length));
    return frame;
}

void FrameReader::reset()
{
    m_buffer.clear();
    m_failed = false;
}

std::optional<QString> textOf(const Frame& frame)
{
    if (frame.payload.isEmpty())
        return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(frame.payload);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

} // namespace quelmo::ws
