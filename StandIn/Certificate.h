#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>

namespace quelmo::standin {

// A self-signed certificate for the TLS endpoints, written to `directory` (cert.pem doubles as
// the CA file clients trust). The one already there is kept while it covers the names and has
// more than a day left, so clients that trust it (a running DNS proxy) keep working across
// restarts; else a new one is made with the openssl tool.
struct Certificate {
    QSslCertificate certificate;
    QSslKey key;
    QString caFile;
    QString error;

    static Certificate make(const QString& directory, const QString& commonName, const QStringList& dnsNames);

private:
    static Certificate load(const QString& certPath, const QString& keyPath);
};

} // namespace quelmo::standin
