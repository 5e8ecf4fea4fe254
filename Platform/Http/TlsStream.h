#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QSocketNotifier;
typedef struct ssl_st SSL;

namespace quelmo {

// A TLS client connection driven by OpenSSL on this thread's event loop, for connections that
// exchange many small messages: a write is encrypted and handed to the kernel at once, and
// nothing is posted to the event loop per read or write (the socket is watched for reading
// all along, for writing only while the kernel holds back).
//
// The certificate is checked against the process's trust: the system's roots and the extra
// CAs of HttpSession::tlsConfiguration(), and against `peerName` (a host name or an address).
class TlsStream : public QObject {
public:
    explicit TlsStream(QObject* parent = nullptr);
    ~TlsStream() override;

    // Called from the event loop, never from inside read() or write().
    std::function<void()> onEncrypted;          // the handshake is done and the certificate checked
    std::function<void()> onReadyRead;          // read() has bytes, or reports the end
    std::function<void(const QString&)> onFailed; // before the handshake is done: why it failed

    // `host`: an address or a name (looked up by the system). `alpn`: the protocols offered.
    void connectToHost(const QString& host, quint16 port, const QString& peerName, const QList<QByteArray>& alpn);
    // The protocol the server chose, empty when none.
    QByteArray negotiatedProtocol() const;

    // Decrypted bytes into `data`: the count, 0 when nothing waits now, -1 at the end of the
    // stream or on an error (see errorString()).
    qint64 read(char* data, qint64 maxSize);
    // Encrypts and sends; what the kernel does not take now is kept and goes when it can.
    // False on an error (see errorString()).
    bool write(QByteArrayView data);
    qint64 bytesToWrite() const { return m_unsent.size(); }
    // What the kernel knows of the connection now (a system call or two).
    struct PathState {
        bool outstanding = false; // bytes of ours not yet acknowledged, or not yet sent
        std::chrono::milliseconds sinceReceived{0}; // since anything came from the server
        std::chrono::microseconds retransmissionTimeout{0}; // the measured one, before any backing off
        std::chrono::microseconds roundTrip{0};            // smoothed
    };
    PathState pathState() const;
    // Bytes of ours so far, as counted on the connection (TLS records included; what the TLS
    // layer still holds counts as its plaintext), and of those how many the server's kernel
    // acknowledged (a system call): the server can have what lies below the second.
    qint64 bytesWritten() const;
    qint64 bytesAcknowledged() const;
    // False once the routes send a new connection to the server from another local address
    // than this one's: its packets leave with a source the new path does not carry.
    bool sourceStillRouted() const;
    QString errorString() const { return m_error; }
    // Whether the handshake failed on the server's certificate (not trusted, or not for the name).
    bool certificateRefused() const { return m_certificateRefused; }
    // Drops the connection at once; no callback is made from then on.
    void abort();

private:
    enum class State { Idle, LookingUp, Connecting, Handshaking, Encrypted, Closed };

    void connectNext();
    void onReadable();
    void onWritable();
    void handshake();
    bool sendUnsent();
    void fail(const QString& error);
    QString sslError(int result, const QString& fallback) const;
    void watchWrites(bool on);

    State m_state = State::Idle;
    int m_fd = -1;
    SSL* m_ssl = nullptr;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QList<QHostAddress> m_addresses; // still to try
    quint16 m_port = 0;
    QString m_peerName;
    QByteArray m_alpn;               // in the wire format
    QByteArray m_unsent;             // plaintext the TLS layer has not taken yet
    bool m_readWantsWrite = false;
    bool m_certificateRefused = false;
    QString m_error;
};

} // namespace quelmo
