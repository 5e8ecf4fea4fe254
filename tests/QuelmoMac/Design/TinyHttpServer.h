#pragma once

#include <QBuffer>
#include <QHash>
#include <QImage>
#include <QTcpServer>
#include <QTcpSocket>

// A square PNG of one colour, as a favicon server would send it.
inline QByteArray solidPng(QColor color, int side = 16)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A loopback HTTP/1.1 server for tests: fixed answers by path, a count of the requests it served.
class TinyHttpServer : public QObject
{
public:
    struct Answer {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
    };

    TinyHttpServer()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                serve(socket);
        });
    }

    void setAnswer(const QString& path, Answer answer) { m_answers.insert(path, std::move(answer)); }
    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path);
    }
    int requests(const QString& path) const { return m_counts.value(path); }

private:
    void serve(QTcpSocket* socket)
    {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            m_pending[socket] += socket->readAll();
            if (!m_pending[socket].contains("\r\n\r\n"))
                return;
            const QByteArray head = m_pending.take(socket);
            const QString path = QString::fromLatin1(head.split(' ').value(1));
            m_counts[path] += 1;
            const Answer answer = m_answers.value(path, Answer{404, "text/html", "<html>not found</html>"});
            QByteArray reply = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Type: "
                               + answer.contentType + "\r\nContent-Length: " + QByteArray::number(answer.body.size())
                               + "\r\nConnection: close\r\n\r\n" + answer.body;
            socket->write(reply);
            socket->disconnectFromHost();
        });
    }

    QTcpServer m_server;
    QHash<QString, Answer> m_answers;
    QHash<QString, int> m_counts;
    QHash<QTcpSocket*, QByteArray> m_pending;
};
