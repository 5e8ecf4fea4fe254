#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

namespace quelmo::standin {

// A self-signed certificate for the TLS endpoints, made at start with the openssl tool and
// written to `directory` (cert.pem doubles as the CA file clients trust).
struct Certificate {
    QSslCertificate certificate;
    QSslKey key;
    QString caFile;
    QString error;

    static Certificate make(const QString& directory, const QString& commonName, const QStringList& dnsNames);
};

} // namespace quelmo::standin
