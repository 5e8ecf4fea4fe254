#include "TlsConnection.h"

#include <QSslConfiguration>

namespace quelmo {

TlsConnection::TlsConnection(Options options, QObject* parent)
    : QObject(parent), m_options(std::move(options))
{
    auto configuration = QSslConfiguration::defaultConfiguration();
    configuration.setAllowedNextProtocols(m_options.alpn);
    m_socket.setSslConfiguration(configuration);
    m_socket.setPeerVerifyName(m_options.peerName);
    m_socket.setReadBufferSize(m_options.readBufferSize);

    m_connectTimer.setSingleShot(true);
    connect(&m_connectTimer, &QTimer::timeout, this, [this] {
        m_socket.abort();
        setState(State::Failed, QStringLiteral("The connection timed out."));
    });
    connect(&m_socket, &QSslSocket::encrypted, this, [this] {
        m_connectTimer.stop();
        setState(State::Ready);
    });
    connect(&m_socket, &QSslSocket::readyRead, this, [this] {
        if (m_state == State::Ready)
            emit received();
    });
    connect(&m_socket, &QAbstractSocket::errorOccurred, this, &TlsConnection::onError);
    connect(&m_socket, &QAbstractSocket::disconnected, this, [this] {
        if (m_state == State::Ready) {
            m_state = State::Setup;
            emit closed({});
        }
    });
}

TlsConnection::~TlsConnection()
{
    m_socket.disconnect(this);
    m_socket.abort();
}

void TlsConnection::start()
{
    if (m_state != State::Setup)
        return;
    setState(State::Preparing);
    m_connectTimer.start(m_options.connectTimeout);
    m_socket.connectToHostEncrypted(m_options.address, m_options.port, m_options.peerName);
}

bool TlsConnection::send(const QByteArray& bytes, QString* error)
{
    if (m_state != State::Ready || m_socket.write(bytes) != bytes.size()) {
        if (error)
            *error = m_state == State::Ready ? m_socket.errorString() : QStringLiteral("The connection is not ready.");
        return false;
    }
    return true;
}

void TlsConnection::cancel()
{
    if (m_state == State::Cancelled)
        return;
    // Cancelled first: the abort below reports a disconnection, which is not the peer's.
    m_state = State::Cancelled;
    m_connectTimer.stop();
    m_socket.abort();
    emit stateChanged(State::Cancelled, {});
}

void TlsConnection::sendThenClose(const QByteArray& bytes)
{
    m_connectTimer.stop();
    disconnect(this, nullptr, nullptr, nullptr);
    m_socket.disconnect(this);
    if (m_state == State::Ready)
        m_socket.write(bytes);
    m_state = State::Cancelled;
    connect(&m_socket, &QAbstractSocket::disconnected, this, &QObject::deleteLater);
    // A peer that never reads must not keep the connection around.
    QTimer::singleShot(std::chrono::seconds(2), this, &QObject::deleteLater);
    m_socket.disconnectFromHost();
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        deleteLater();
}

void TlsConnection::setState(State state, const QString& error)
{
    m_state = state;
    emit stateChanged(state, error);
}

void TlsConnection::onError(QAbstractSocket::SocketError error)
{
    if (m_state == State::Preparing) {
        m_connectTimer.stop();
        const QString text = m_socket.errorString();
        m_socket.abort();
        setState(State::Failed, text);
    } else if (m_state == State::Ready) {
        m_state = State::Setup;
        emit closed(error == QAbstractSocket::RemoteHostClosedError ? QString() : m_socket.errorString());
    }
}

} // namespace quelmo
