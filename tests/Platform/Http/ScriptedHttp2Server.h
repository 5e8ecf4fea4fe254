#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <nghttp2/nghttp2.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace quelmo::testing {

// An HTTP/2 server over TLS (ALPN "h2") with the faults a healthy one never shows, chosen by
// the last segment of the request path:
//   ok          answers 200 with the request body as its body
//   hang        never answers
//   reset       resets the stream (INTERNAL_ERROR)
//   refuse      resets the stream as refused (REFUSED_STREAM: the client may send it again)
//   goaway      answers the first of these on each connection, then says GOAWAY after it
//   close       answers the first request of each connection, then closes without a word
//   cut         sends the head and half the body, then closes
//   big         answers with a body of 70,000 bytes, more than any DNS message
//   slow        answers as ok after 100 ms
//   freeze      reads and drops everything from then on, PINGs too (its kernel still acknowledges)
// It keeps every request it read and counts the connections it took, and allows `maxStreams`
// streams at a time on each connection. A test may also say GOAWAY on its connections now (after
// the last stream it read) and hold new connections unanswered: their TCP handshake is the
// kernel's, their TLS handshake waits until they are let in.
class ScriptedHttp2Server : public QObject {
public:
    struct Request {
        QByteArray method, path, authority, contentType;
        QByteArray body;
    };

    explicit ScriptedHttp2Server(QSslConfiguration tls, const QList<QByteArray>& protocols = {QByteArrayLiteral("h2")}, uint32_t maxStreams = 100)
        : m_maxStreams(maxStreams)
    {
        tls.setAllowedNextProtocols(protocols);
        m_server.setSslConfiguration(tls);
        connect(&m_server, &QSslServer::pendingConnectionAvailable, this, [this] {
            while (auto* socket = qobject_cast<QSslSocket*>(m_server.nextPendingConnection()))
                serve(socket);
        });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

    QList<Request> requests;
    int connections = 0;

    void goAwayNow()
    {
        for (const auto& connection : liveConnections()) {
            nghttp2_submit_goaway(connection->session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(connection->session),
                                  NGHTTP2_NO_ERROR, nullptr, 0);
            send(*connection);
        }
    }
    void holdNewConnections(bool hold)
    {
        if (hold)
            m_server.pauseAccepting();
        else
            m_server.resumeAccepting();
    }

private:
    struct Connection;
    std::vector<std::shared_ptr<Connection>> liveConnections()
    {
        std::vector<std::shared_ptr<Connection>> live;
        std::erase_if(m_connections, [&live](const std::weak_ptr<Connection>& weak) {
            const auto connection = weak.lock();
            if (connection)
                live.push_back(connection);
            return !connection;
        });
        return live;
    }

    struct Stream {
        Request request;
        QByteArray reply;
        qsizetype sent = 0;
        bool cut = false;
    };
    struct Connection {
        ScriptedHttp2Server* server = nullptr;
        QSslSocket* socket = nullptr;
        nghttp2_session* session = nullptr;
        std::map<int32_t, Stream> streams;
        int answered = 0;
        bool closeAfterSend = false;
        bool goneAway = false;
        bool frozen = false;
        std::weak_ptr<Connection> self;
        ~Connection() { nghttp2_session_del(session); }
    };

    void serve(QSslSocket* socket)
    {
        ++connections;
        auto connection = std::make_shared<Connection>();
        connection->server = this;
        connection->socket = socket;
        connection->self = connection;
        m_connections.push_back(connection);
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* c) {
            static_cast<Connection*>(c)->streams[frame->hd.stream_id];
            return 0;
        });
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t nameLength, const uint8_t* value,
                          size_t valueLength, uint8_t, void* c) {
                Request& r = static_cast<Connection*>(c)->streams[frame->hd.stream_id].request;
                const QByteArray n(reinterpret_cast<const char*>(name), qsizetype(nameLength));
                const QByteArray v(reinterpret_cast<const char*>(value), qsizetype(valueLength));
                if (n == ":method")
                    r.method = v;
                else if (n == ":path")
                    r.path = v;
                else if (n == ":authority")
                    r.authority = v;
                else if (n == "content-type")
                    r.contentType = v;
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, [](nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data, size_t length, void* c) {
                static_cast<Connection*>(c)->streams[stream].request.body.append(reinterpret_cast<const char*>(data), qsizetype(length));
                return 0;
            });
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* c) {
            if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
                static_cast<Connection*>(c)->server->respond(*static_cast<Connection*>(c), frame->hd.stream_id);
            return 0;
        });
        nghttp2_session_server_new(&connection->session, callbacks, connection.get());
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, m_maxStreams}};
        nghttp2_submit_settings(connection->session, NGHTTP2_FLAG_NONE, settings, 1);

        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::readyRead, socket, [this, connection] {
            const QByteArray data = connection->socket->readAll();
            if (connection->frozen)
                return;
            if (nghttp2_session_mem_recv(connection->session, reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size())) < 0) {
                connection->socket->abort();
                return;
            }
            send(*connection);
        });
        connect(socket, &QSslSocket::encrypted, socket, [this, connection] { send(*connection); });
    }

    static void send(Connection& c)
    {
        const uint8_t* data = nullptr;
        ssize_t n = 0;
        while ((n = nghttp2_session_mem_send(c.session, &data)) > 0)
            c.socket->write(reinterpret_cast<const char*>(data), n);
        if (c.closeAfterSend) {
            c.socket->flush();
            c.socket->disconnectFromHost();
        }
    }

    static ssize_t readReply(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags, nghttp2_data_source* source, void*)
    {
        auto* stream = static_cast<Stream*>(source->ptr);
        const qsizetype end = stream->cut ? stream->reply.size() / 2 : stream->reply.size();
        if (stream->sent >= end && stream->cut)
            return NGHTTP2_ERR_DEFERRED;
        const size_t n = std::min<size_t>(length, size_t(end - stream->sent));
        std::memcpy(buffer, stream->reply.constData() + stream->sent, n);
        stream->sent += qsizetype(n);
        if (stream->sent == stream->reply.size())
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        return ssize_t(n);
    }

    void respond(Connection& c, int32_t id)
    {
        Stream& stream = c.streams[id];
        requests << stream.request;
        const QByteArray mode = stream.request.path.mid(stream.request.path.lastIndexOf('/') + 1);
        if (mode == "freeze")
            c.frozen = true;
        if (mode == "hang" || mode == "freeze" || (mode == "goaway" && c.goneAway) || (mode == "close" && c.answered > 0))
            return;
        if (mode == "reset" || mode == "refuse") {
            nghttp2_submit_rst_stream(c.session, NGHTTP2_FLAG_NONE, id, mode == "reset" ? NGHTTP2_INTERNAL_ERROR : NGHTTP2_REFUSED_STREAM);
            return;
        }
        if (mode == "slow") {
            QTimer::singleShot(100, c.socket, [this, weak = c.self, id] {
                if (const auto later = weak.lock()) {
                    answer(*later, id, "ok");
                    send(*later);
                }
            });
            return;
        }
        answer(c, id, mode);
    }

    void answer(Connection& c, int32_t id, const QByteArray& mode)
    {
        Stream& stream = c.streams[id];
        ++c.answered;
        stream.reply = mode == "big" ? QByteArray(70000, 'x') : stream.request.body.isEmpty() ? QByteArray("empty") : stream.request.body;
        stream.cut = mode == "cut";
        static const QByteArray status = ":status", ok = "200", type = "content-type", binary = "application/octet-stream";
        const auto nv = [](const QByteArray& n, const QByteArray& v) {
            return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())), reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())),
                              size_t(n.size()), size_t(v.size()), NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv headers[] = {nv(status, ok), nv(type, binary)};
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &ScriptedHttp2Server::readReply;
        nghttp2_submit_response(c.session, id, headers, 2, &provider);
        c.goneAway = c.goneAway || mode == "goaway";
        if (mode == "goaway")
            nghttp2_submit_goaway(c.session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR, nullptr, 0);
        if (mode == "close" || mode == "cut")
            c.closeAfterSend = true;
    }

    QSslServer m_server;
    uint32_t m_maxStreams;
    std::vector<std::weak_ptr<Connection>> m_connections;
};

} // namespace quelmo::testing
