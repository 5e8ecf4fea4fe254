#include "Certificate.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace quelmo::standin {

Certificate Certificate::make(const QString& directory, const QString& commonName, const QStringList& dnsNames)
{
    Certificate out;
    const QString certPath = QDir(directory).filePath(QStringLiteral("cert.pem"));
    const QString keyPath = QDir(directory).filePath(QStringLiteral("key.pem"));
    QStringList altNames{QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:::1")};
    for (const QString& name : dnsNames)
        altNames << QStringLiteral("DNS:") + name;

    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + altNames.join(QLatin1Char(',')),
                   QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath});
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        out.error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll()) + openssl.errorString();
        return out;
    }
    QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner);
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        out.error = QStringLiteral("cannot read the new certificate");
        return out;
    }
    out.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    out.key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    out.caFile = certPath;
    if (out.certificate.isNull() || out.key.isNull())
        out.error = QStringLiteral("the new certificate does not load");
    return out;
}

} // namespace quelmo::standin
