#include "WebSocketFrames.h"

#include <QList>

#include <gtest/gtest.h>

using namespace quelmo;

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }
const ws::Mask mask{0x11, 0x22, 0x33, 0x44};

} // namespace

TEST(WebSocketFrames, ClientFramesByteForByte)
{
    EXPECT_EQ(ws::pongFrame({}, mask).toHex(' '), "8a 80 11 22 33 44");
    EXPECT_EQ(ws::pongFrame(hex("01020304"), mask).toHex(' '), "8a 84 11 22 33 44 10 20 30 40");
    EXPECT_EQ(ws::closeFrame(mask).toHex(' '), "88 82 11 22 33 44 12 ca");
    // Longer payloads take the extended length forms.
    EXPECT_EQ(ws::maskedFrame(ws::Pong, QByteArray(126, 0), mask).first(4).toHex(' '), "8a fe 00 7e");
}

TEST(WebSocketFrames, UpgradeRequest)
{
    int n = 0;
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
    EXPECT_EQ(ws::readUpgradeReply(accepted + "\x81\x09").headerEnd, accepted.size());
}

TEST(WebSocketFrames, ReaderJoinsSplitAndSplitsCoalescedFrames)
{
    const QByteArray flush = hex("8109") + "flush_dns";
    QByteArray masked = hex("8185 01020304");
    const QByteArray hello = "hello";
    for (int i = 0; i < hello.size(); ++i)
        masked += char(hello[i] ^ (i % 4 + 1));
    const QByteArray all = flush + hex("8904 01020304") + hex("8100") + flush + hex("817e0005") + hello + masked + hex("8800");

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
        ASSERT_EQ(frames.size(), 7);
        EXPECT_EQ(ws::textOf(frames[0]), QStringLiteral("flush_dns"));
        EXPECT_EQ(frames[1].opcode, ws::Ping);
        EXPECT_EQ(frames[1].payload, hex("01020304"));
        EXPECT_EQ(ws::textOf(frames[2]), std::nullopt) << "empty text is ignored";
        EXPECT_EQ(ws::textOf(frames[3]), QStringLiteral("flush_dns"));
        EXPECT_EQ(ws::textOf(frames[4]), QStringLiteral("hello"));
        EXPECT_EQ(ws::textOf(frames[5]), QStringLiteral("hello")) << "masked frames are unmasked";
        EXPECT_EQ(frames[6].opcode, ws::Close);
    }
}

TEST(WebSocketFrames, ReaderRefusesOversizedFramesAndBadText)
{
    ws::FrameReader reader;
    reader.append(hex("827f00000000ffffffff"));
    EXPECT_FALSE(reader.next());
    EXPECT_TRUE(reader.failed());
    reader.reset();
    reader.append(hex("8102c328"));
    EXPECT_EQ(ws::textOf(*reader.next()), std::nullopt);
}
