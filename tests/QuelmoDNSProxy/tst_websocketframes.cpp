/*
 * Tests the client-side WebSocket helpers in `ws` against exact bytes. Outgoing frames are checked
 * as masked with one fixed key, so each payload byte is XORed with it. The HTTP upgrade request
 * and reply are checked next. The frame reader is fed one stream in many chunk sizes and must
 * yield the same frames each time. Last, each way a stream can break the protocol must leave the
 * reader failed with a close status, and it must read nothing after that.
 */
#include "WebSocketFrames.h"

#include <QList>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }
// Fixed mask, so the expected bytes are stable: 0x01 XOR 0x11 gives the 0x10 in the pong payload.
const ws::Mask mask{0x11, 0x22, 0x33, 0x44};

} // namespace

TEST(WebSocketFrames, ClientFramesByteForByte)
{
    EXPECT_EQ(ws::pongFrame({}, mask).toHex(' '), "8a 80 11 22 33 44");
    EXPECT_EQ(ws::pongFrame(hex("01020304"), mask).toHex(' '), "8a 84 11 22 33 44 10 20 30 40");
    // With no status given, 1000 (0x03e8) is sent; masked it becomes 0x03^0x11=0x12 and
    // 0xe8^0x22=0xca.
    EXPECT_EQ(ws::closeFrame(mask).toHex(' '), "88 82 11 22 33 44 12 ca");
    // protocolError masks to 12 c8, which is 0x03ea, or 1002.
    EXPECT_EQ(ws::closeFrame(mask, ws::protocolError).toHex(' '), "88 82 11 22 33 44 12 c8");
    EXPECT_EQ(ws::closeStatus(hex("03f1")), 1009);
    EXPECT_EQ(ws::closeStatus(QByteArray()), 1000) << "a close without a status";
    // Longer payloads take the extended length forms.
    EXPECT_EQ(ws::maskedFrame(ws::Pong, QByteArray(126, 0), mask).first(4).toHex(' '), "8a fe 00 7e");
}

TEST(WebSocketFrames, UpgradeRequest)
{
    int n = 0;
    // The generator is called once per key byte and returns 0..15 in turn, so the key is known in
    // advance. Sixteen bytes encode to 24 base64 characters, including the "==" padding.
    const QByteArray key = ws::randomKey([&] { return quint8(n++); });
    EXPECT_EQ(key, QByteArray::fromRawData("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16).toBase64());
    EXPECT_EQ(key.size(), 24);
    EXPECT_EQ(ws::upgradeRequest(QStringLiteral("ws.quelmo.example"), key, QStringLiteral("6F1C5A0E-0000-4000-8000-000000000001")),
              "GET / HTTP/1.1\r\n"
              "Host: ws.quelmo.example\r\n"
              "Upgrade: websocket\r\n"
              "Connection: Upgrade\r\n"
              "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
              "Sec-WebSocket-Version: 13\r\n"
              "X-Device-Id: 6F1C5A0E-0000-4000-8000-000000000001\r\n"
              "\r\n");
}

TEST(WebSocketFrames, UpgradeReply)
{
    // The two bytes after the blank line are the start of a frame. They must not count as part of
    // the reply.
    const QByteArray accepted = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    const struct {
        QByteArray received;
        ws::UpgradeReply::Status status;
        QString line;
    } cases[] = {
        {"HTTP/1.1 101 Swi", ws::UpgradeReply::Incomplete, {}},
        {"HTTP/1.1 101 Switching Protocols\r\nUpgr", ws::UpgradeReply::Incomplete, QStringLiteral("HTTP/1.1 101 Switching Protocols")},
        {accepted + "\x81\x09", ws::UpgradeReply::Accepted, QStringLiteral("HTTP/1.1 101 Switching Protocols")},
        {"HTTP/1.1 403 Forbidden\r\n", ws::UpgradeReply::Rejected, QStringLiteral("HTTP/1.1 403 Forbidden")},
    };
    for (const auto& c : cases) {
        const auto reply = ws::readUpgradeReply(c.received);
        EXPECT_EQ(reply.status, c.status) << c.received.constData();
        EXPECT_EQ(reply.statusLine, c.line);
    }
    // headerEnd points just past the blank line, so the caller can hand the rest to a frame
    // reader.
    EXPECT_EQ(ws::readUpgradeReply(accepted + "\x81\x09").headerEnd, accepted.size());
}

TEST(WebSocketFrames, ReaderJoinsSplitAndSplitsCoalescedFrames)
{
    const QByteArray flush = hex("8109") + "flush_dns";
    // "hel" + ping + "lo": a fragmented message with a control frame between its fragments.
    const QByteArray fragmented = hex("0103") + "hel" + hex("8900") + hex("8002") + "lo";
    // The 0x7e length (126) takes a 16-bit extended length even for a 5-byte payload. The reader
    // must accept that form.
    const QByteArray all = flush + hex("8904 01020304") + hex("8100") + flush + hex("817e0005") + "hello" + fragmented + hex("8800");

    // Any split of the stream gives the same frames.
    for (int chunk : {1, 2, 3, 7, int(all.size())}) {
        SCOPED_TRACE(chunk);
        ws::FrameReader reader;
        QList<ws::Frame> frames;
        for (qsizetype at = 0; at < all.size(); at += chunk) {
            reader.append(QByteArrayView(all).sliced(at, std::min<qsizetype>(chunk, all.size() - at)));
            while (auto frame = reader.next())
                frames.append(*frame);
        }
        EXPECT_FALSE(reader.failed());
        ASSERT_EQ(frames.size(), 8);
        EXPECT_EQ(ws::textOf(frames[0]), QStringLiteral("flush_dns"));
        EXPECT_EQ(frames[1].opcode, ws::Ping);
        EXPECT_EQ(frames[1].payload, hex("01020304"));
        EXPECT_EQ(ws::textOf(frames[2]), std::nullopt) << "empty text is ignored";
        EXPECT_EQ(ws::textOf(frames[3]), QStringLiteral("flush_dns"));
        EXPECT_EQ(ws::textOf(frames[4]), QStringLiteral("hello"));
        // A ping that arrives between fragments is yielded at once, before the message it
        // interrupts.
        EXPECT_EQ(frames[5].opcode, ws::Ping);
        EXPECT_EQ(frames[6].opcode, ws::Text);
        EXPECT_EQ(ws::textOf(frames[6]), QStringLiteral("hello")) << "fragments are joined";
        EXPECT_EQ(frames[7].opcode, ws::Close);
    }
}

TEST(WebSocketFrames, ReaderRefusesWhatAServerMustNotSend)
{
    const QByteArray fragment = hex("0101") + "x";
    const QByteArray big126 = hex("827e8000") + QByteArray(0x8000, 'x');
    const struct {
        const char* what;
        QByteArray stream;
        quint16 status;
    } cases[] = {
        {"masked frame", hex("8185 01020304") + "hello", ws::protocolError},
        {"reserved bit", hex("c100"), ws::protocolError},
        {"reserved opcode", hex("8300"), ws::protocolError},
        {"control frame over 125 bytes", hex("897e007e") + QByteArray(126, 'p'), ws::protocolError},
        {"fragmented control frame", hex("0900"), ws::protocolError},
        {"close of one byte", hex("880103"), ws::protocolError},
        {"continuation outside a message", hex("8001") + "x", ws::protocolError},
        {"new message inside a fragmented one", fragment + hex("8101") + "y", ws::protocolError},
        {"frame too big", hex("827f00000000ffffffff"), ws::messageTooBig},
        {"fragments too big together", hex("027e8000") + QByteArray(0x8000, 'x') + hex("807e8001"), ws::messageTooBig},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ws::FrameReader reader;
        reader.append(c.stream);
        while (reader.next()) {
        }
        EXPECT_TRUE(reader.failed());
        EXPECT_EQ(reader.failure(), c.status);
        EXPECT_FALSE(reader.failureReason().isEmpty());
        reader.append(hex("8109") + "flush_dns");
        EXPECT_FALSE(reader.next()) << "nothing is read after a failure";
    }
    ws::FrameReader reader;
    reader.append(big126 + hex("0000"));
    EXPECT_EQ(reader.next()->payload.size(), 0x8000) << "a message of 32 KiB is fine";

    // reset lets one reader be reused for a fresh stream.
    reader.reset();
    // c3 starts a two-byte UTF-8 sequence, but 28 is not a continuation byte, so the text is
    // invalid.
    reader.append(hex("8102c328"));
    EXPECT_EQ(ws::textOf(*reader.next()), std::nullopt) << "invalid UTF-8 is no command";
}
