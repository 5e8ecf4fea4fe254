#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QUdpSocket>

namespace quelmo {

struct UdpEndpoint {
    QHostAddress address;
    quint16 port = 0;
};

// The machine's DNS datagrams: one UDP socket on the listen address. A read gives every
// datagram waiting, each with the endpoint that sent it; a reply is written back to that
// endpoint from the listen address, so the client sees it come from the server it asked.
class UdpFlow : public QObject {
    Q_OBJECT
public:
    struct Datagram {
        QByteArray data;
        UdpEndpoint endpoint;
    };

    explicit UdpFlow(QObject* parent = nullptr);

    // "" when listening, else the reason.
    QString open(const QHostAddress& address, quint16 port);
    void close();
    bool isOpen() const;
    quint16 localPort() const { return m_socket.localPort(); }

    QList<Datagram> readDatagrams();
    // "" when written, else the reason.
    QString writeDatagram(const QByteArray& data, const UdpEndpoint& to);

signals:
    void readyRead();

private:
    QUdpSocket m_socket;
};

} // namespace quelmo
