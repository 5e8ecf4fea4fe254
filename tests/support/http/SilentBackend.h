#pragma once

#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

namespace quelmo::testing {

// A backend on the loopback that takes connections and never answers: a load against it stays
// under way for as long as a test needs to look at its loading state.
class SilentBackend : public QTcpServer {
public:
    SilentBackend()
    {
        listen(QHostAddress::LocalHost);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection())
                socket->setParent(this);
        });
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(serverPort()); }
};

} // namespace quelmo::testing
