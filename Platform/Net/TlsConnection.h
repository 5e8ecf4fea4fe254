#pragma once

#include <QByteArray>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTimer>

#include <chrono>

namespace quelmo {

// TLS over TCP to a fixed address, with the TLS peer name given apart from the address (the
// server is reached without a name lookup, its certificate is checked against the name).
// The certificate is validated with the process's default trust (system CAs plus any added
// through the HTTP layer's CA hook).
class TlsConnection : public QObject {
    Q_OBJECT
public:
    enum class State { Setup, Preparing, Ready, Failed, Cancelled };
    Q_ENUM(State)

    struct Options {
        QString address;
        quint16 port = 443;
        QString peerName;
        QList<QByteArray> alpn = {QByteArrayLiteral("http/1.1")};
        std::chrono::milliseconds connectTimeout{10000};
        // What may wait to be read; beyond it the socket reads nothing more from the peer.
        qint64 readBufferSize = 64 * 1024;
    };

    explicit TlsConnection(Options options, QObject* parent = nullptr);
    ~TlsConnection() override;

    State state() const { return m_state; }
    void start();
    // Queues bytes for sending; false with an error text when the connection is not ready.
    bool send(const QByteArray& bytes, QString* error = nullptr);
    QByteArray readAll() { return m_socket.readAll(); }
    QByteArray read(qint64 maxSize) { return m_socket.read(maxSize); }
    // Bytes queued for sending that the peer has not taken yet.
    qint64 bytesToWrite() const { return m_socket.bytesToWrite() + m_socket.encryptedBytesToWrite(); }
    // Drops the connection at once.
    void cancel();
    // Sends the last bytes, then closes once they are written (or after a short grace time),
    // and deletes itself. No signal is emitted from then on.
    void sendThenClose(const QByteArray& bytes);

signals:
    // `error` is set for Failed.
    void stateChanged(quelmo::TlsConnection::State state, const QString& error);
    void received();
    // After Ready: the peer ended the stream, or reading failed (`error` set).
    void closed(const QString& error);

private:
    void setState(State state, const QString& error = {});
    void onError(QAbstractSocket::SocketError error);

    Options m_options;
    QSslSocket m_socket;
    QTimer m_connectTimer;
    State m_state = State::Setup;
};

} // namespace quelmo
