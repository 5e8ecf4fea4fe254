#include "UdpFlow.h"

#include <QVariant>

namespace quelmo {

UdpFlow::UdpFlow(QObject* parent) : QObject(parent)
{
    connect(&m_socket, &QUdpSocket::readyRead, this, &UdpFlow::readyRead);
}

QString UdpFlow::open(const QHostAddress& address, quint16 port)
{
    close();
    if (!m_socket.bind(address, port, QAbstractSocket::DontShareAddress))
        return m_socket.errorString();
    // Bursts of queries must not be dropped by a small receive buffer.
    m_socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 << 20));
    m_socket.setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, QVariant(4 << 20));
    return {};
}

void UdpFlow::close()
{
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.close();
}

bool UdpFlow::isOpen() const
{
    return m_socket.state() == QAbstractSocket::BoundState;
}

QList<UdpFlow::Datagram> UdpFlow::readDatagrams()
{
    QList<Datagram> datagrams;
    while (m_socket.hasPendingDatagrams()) {
        const qint64 size = m_socket.pendingDatagramSize();
        Datagram d;
        d.data.resize(qMax<qint64>(size, 0));
        const qint64 read = m_socket.readDatagram(d.data.data(), d.data.size(), &d.endpoint.address, &d.endpoint.port);
        if (read < 0)
            break;
        d.data.truncate(read);
        datagrams.append(std::move(d));
    }
    return datagrams;
}

QString UdpFlow::writeDatagram(const QByteArray& data, const UdpEndpoint& to)
{
    if (m_socket.writeDatagram(data, to.address, to.port) != data.size())
        return m_socket.errorString();
    return {};
}

} // namespace quelmo
