#include "Control.h"

#include <zlib.h>

namespace quelmo::standin {

namespace {

Json count(const char* key, int n)
{
    Json out = Json::object();
    out[key] = n;
    return out;
}

HttpReply notFound() { return HttpReply::json(404, restError(QStringLiteral("404"), QStringLiteral("Not found"))); }

void pngChunk(QByteArray& out, const char* type, const QByteArray& data)
{
    auto put32 = [&out](quint32 v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(char((v >> shift) & 0xff));
    };
    put32(quint32(data.size()));
    const QByteArray typed = QByteArray(type, 4) + data;
    out.append(typed);
    put32(quint32(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()))));
}

} // namespace

Control::Control(CommandServer& commands, Realtime& realtime, Functions& functions, DohResolver& resolver)
    : m_commands(commands)
    , m_realtime(realtime)
    , m_functions(functions)
    , m_resolver(resolver)
{
}

HttpReply Control::handle(const HttpRequest& request)
{
    if (!request.peer.isLoopback())
        return HttpReply::json(403, restError(QStringLiteral("403"), QStringLiteral("Loopback only")));
    const QString path = request.path;
    const bool post = request.method == "POST";

    if (post && path == QLatin1String("/control/flush")) {
        const QString device = request.queryValue(QStringLiteral("device"));
        if (device.isEmpty())
            return HttpReply::json(400, restError(QStringLiteral("400"), QStringLiteral("device is required")));
        return HttpReply::json(200, count("sent", m_commands.flush(device)));
    }
    if (!post && path == QLatin1String("/control/commands")) {
        Json devices = Json::array();
        for (const QString& id : m_commands.connectedDevices())
            devices.push_back(sstr(id));
        Json out = Json::object();
        out["devices"] = devices;
        return HttpReply::json(200, out);
    }
    if (!post && path == QLatin1String("/control/dying-breath")) {
        Json out = Json::array();
        for (const Json& report : m_functions.dyingBreathReports())
            out.push_back(report);
        return HttpReply::json(200, out);
    }
    if (!post && path == QLatin1String("/control/function-calls")) {
        Json out = Json::array();
        for (const FunctionCall& call : m_functions.calls())
            out.push_back(call.toJson());
        return HttpReply::json(200, out);
    }
    if (!post && path.startsWith(QLatin1String("/control/resolver/"))) {
        const auto client = m_resolver.client(path.mid(QStringLiteral("/control/resolver/").size()));
        return client ? HttpReply::json(200, client->toJson()) : notFound();
    }
    if (path == QLatin1String("/control/faults") && m_faults) {
        if (request.method == "DELETE") {
            m_faults->clear();
            return HttpReply::json(200, Json::object());
        }
        if (post)
            return m_faults->arm(request);
    }
    // One log, all of it or its writes alone; forgetting either forgets both.
    if (path == QLatin1String("/control/requests") || path == QLatin1String("/control/writes")) {
        if (request.method == "DELETE")
            m_requests.clear();
        return HttpReply::json(200, m_requests.toJson(request.queryValue(QStringLiteral("path")),
                                                      path == QLatin1String("/control/writes")));
    }
    if (post && path == QLatin1String("/control/realtime/drop"))
        return HttpReply::json(200, count("dropped", m_realtime.dropAll()));
    if (!post && path == QLatin1String("/control/realtime"))
        return HttpReply::json(200, count("connections", m_realtime.connectionCount()));
    return notFound();
}

QByteArray faviconPng(const QString& domain, int size)
{
    size = qBound(16, size, 256);
    const uint hash = qHash(domain.toLower());
    const char rgb[3] = {char(0x40 | (hash & 0x7f)), char(0x40 | ((hash >> 8) & 0x7f)), char(0x40 | ((hash >> 16) & 0x7f))};
    QByteArray raw;
    raw.reserve(size * (1 + size * 3));
    for (int y = 0; y < size; ++y) {
        raw.append('\0'); // no filter
        for (int x = 0; x < size; ++x)
            raw.append(rgb, 3);
    }
    QByteArray header;
    for (quint32 v : {quint32(size), quint32(size)}) {
        for (int shift = 24; shift >= 0; shift -= 8)
            header.append(char((v >> shift) & 0xff));
    }
    header.append("\x08\x02\x00\x00\x00", 5); // 8-bit RGB, no interlace
    const QByteArray compressed = qCompress(raw).mid(4); // qCompress prefixes the length to a zlib stream

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    pngChunk(png, "IHDR", header);
    pngChunk(png, "IDAT", compressed);
    pngChunk(png, "IEND", {});
    return png;
}

} // namespace quelmo::standin
