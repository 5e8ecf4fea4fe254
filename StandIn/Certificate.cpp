#include "Certificate.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>

namespace quelmo::standin {

Certificate Certificate::load(const QString& certPath, const QString& keyPath)
{
    Certificate out;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        out.error = QStringLiteral("cannot read the certificate");
        return out;
    }
    out.certificate = QSslCertificate(certFile.readAll(), QSsl::Pem);
    out.key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
    out.caFile = certPath;
    if (out.certificate.isNull() || out.key.isNull())
        out.error = QStringLiteral("the certificate does not load");
    return out;
}

Certificate Certificate::make(const QString& directory, const QString& commonName, const QStringList& dnsNames)
{
    const QString certPath = QDir(directory).filePath(QStringLiteral("cert.pem"));
    const QString keyPath = QDir(directory).filePath(QStringLiteral("key.pem"));

    if (QFile::exists(certPath) && QFile::exists(keyPath)) {
        Certificate kept = load(certPath, keyPath);
        const auto names = kept.certificate.subjectAlternativeNames().values(QSsl::DnsEntry);
        const bool coversNames = std::all_of(dnsNames.cbegin(), dnsNames.cend(), [&](const QString& n) { return names.contains(n); });
        if (kept.error.isEmpty() && coversNames
            && kept.certificate.expiryDate() > QDateTime::currentDateTimeUtc().addDays(1))
            return kept;
    }

    QStringList altNames{QStringLiteral("IP:127.0.0.1"), QStringLiteral("IP:::1")};
    for (const QString& name : dnsNames)
        altNames << QStringLiteral("DNS:") + name;
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                   QStringLiteral("-days"), QStringLiteral("365"), QStringLiteral("-subj"), QStringLiteral("/CN=") + commonName,
                   QStringLiteral("-addext"), QStringLiteral("subjectAltName=") + altNames.join(QLatin1Char(',')),
                   QStringLiteral("-keyout"), keyPath, QStringLiteral("-out"), certPath});
    if (!openssl.waitForFinished(30000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        Certificate out;
        out.error = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(openssl.readAll()) + openssl.errorString();
        return out;
    }
    QFile::setPermissions(keyPath, QFile::ReadOwner | QFile::WriteOwner);
    return load(certPath, keyPath);
}

} // namespace quelmo::standin
