// Everything the command server sends passes the upgrade reply reader and the frame reader.
// The frames must come out the same however the stream is cut into reads.
#include "WebSocketFrames.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

using namespace quelmo;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

QList<ws::Frame> readAll(QByteArrayView stream, qsizetype chunk, bool* failed)
{
    ws::FrameReader reader;
    QList<ws::Frame> frames;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        reader.append(stream.sliced(at, std::min(chunk, stream.size() - at)));
        while (auto frame = reader.next())
            frames.append(*frame);
    }
    *failed = reader.failed();
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses how the rest is cut into reads.
    const qsizetype chunk = qsizetype(data[0] % 16) + 1;
    const QByteArrayView stream(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));

    const ws::UpgradeReply reply = ws::readUpgradeReply(stream);
    check(reply.headerEnd <= stream.size());

    bool failedWhole = false;
    bool failedCut = false;
    const QList<ws::Frame> whole = readAll(stream, std::max<qsizetype>(stream.size(), 1), &failedWhole);
    const QList<ws::Frame> cut = readAll(stream, chunk, &failedCut);
    check(whole.size() == cut.size() && failedWhole == failedCut);
    for (qsizetype i = 0; i < whole.size(); ++i) {
        check(whole[i].opcode == cut[i].opcode && whole[i].payload == cut[i].payload);
        check(quint64(whole[i].payload.size()) <= ws::FrameReader::maxPayload);
        // Messages come out whole: never a continuation, and control frames stay small.
        check(whole[i].opcode != ws::Continuation);
        if (whole[i].opcode & 0x08)
            check(quint64(whole[i].payload.size()) <= ws::FrameReader::maxControlPayload);
        ws::textOf(whole[i]);
    }
    return 0;
}
