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

QByteArray closeFrame(const Mask& mask, quint16 status)
{
    const char payload[] = {char(status >> 8), char(status & 0xFF)};
    return maskedFrame(Close, QByteArrayView(payload, 2), mask);
}

quint16 closeStatus(const QByteArray& payload)
{
    return payload.size() >= 2 ? quint16((quint8(payload[0]) << 8) | quint8(payload[1])) : normalClosure;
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

void FrameReader::append(QByteArrayView bytes)
{
    if (m_failure)
        return;
    // What was read goes once per append, not once per frame: a read of many small frames
    // costs one move, not one per frame.
    m_buffer.remove(0, m_offset);
    m_offset = 0;
    m_buffer.append(bytes.data(), bytes.size());
}

std::optional<Frame> FrameReader::fail(quint16 status, const char* reason)
{
    m_failure = status;
    m_reason = QString::fromLatin1(reason);
    m_buffer.clear();
    m_offset = 0;
    m_fragments.reset();
    return std::nullopt;
}

std::optional<Frame> FrameReader::next()
{
    for (;;) {
        const qsizetype available = m_buffer.size() - m_offset;
        if (m_failure || available < 2)
            return std::nullopt;
        const auto* b = reinterpret_cast<const quint8*>(m_buffer.constData() + m_offset);
        const bool fin = b[0] & 0x80;
        const quint8 opcode = b[0] & 0x0F;
        if (b[0] & 0x70)
            return fail(protocolError, "reserved bits set");
        if (b[1] & 0x80)
            return fail(protocolError, "masked frame from the server");
        quint64 length = b[1] & 0x7F;
        qsizetype at = 2;
        if (length == 126) {
            if (available < 4)
                return std::nullopt;
            length = (quint64(b[2]) << 8) | b[3];
            at = 4;
        } else if (length == 127) {
            if (available < 10)
                return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | b[i];
            at = 10;
        }
        const bool control = opcode & 0x08;
        if (control) {
            if (opcode != Close && opcode != Ping && opcode != Pong)
                return fail(protocolError, "reserved opcode");
            if (!fin)
                return fail(protocolError, "fragmented control frame");
            if (length > maxControlPayload)
                return fail(protocolError, "control frame over 125 bytes");
            if (opcode == Close && length == 1)
                return fail(protocolError, "close frame of one byte");
        } else {
            if (opcode != Continuation && opcode != Text && opcode != Binary)
                return fail(protocolError, "reserved opcode");
            if (opcode == Continuation && !m_fragments)
                return fail(protocolError, "continuation outside a message");
            if (opcode != Continuation && m_fragments)
                return fail(protocolError, "new message inside a fragmented one");
            const quint64 joined = m_fragments ? quint64(m_fragments->payload.size()) : 0;
            if (length > maxPayload || joined + length > maxPayload)
                return fail(messageTooBig, "message too big");
        }
        if (quint64(available - at) < length)
            return std::nullopt;
        const QByteArray payload = m_buffer.mid(m_offset + at, qsizetype(length));
        m_offset += at + qsizetype(length);

        if (control)
            return Frame{opcode, payload};
        if (opcode != Continuation) {
            if (fin)
                return Frame{opcode, payload};
            m_fragments = Frame{opcode, payload};
            continue;
        }
        m_fragments->payload += payload;
        if (fin) {
            Frame message = std::move(*m_fragments);
            m_fragments.reset();
            return message;
        }
    }
}

void FrameReader::reset()
{
    m_buffer.clear();
    m_offset = 0;
    m_fragments.reset();
    m_failure = 0;
    m_reason.clear();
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
