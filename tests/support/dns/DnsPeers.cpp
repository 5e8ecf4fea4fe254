/*
 * Helpers for tests that run real DNS peers. They pick free loopback ports, build a throwaway CA
 * and server certificate by running openssl three times in a given folder, and drive a dnsdist
 * process whose config is written into the object's own temporary folder. Dnsdist::start always
 * calls stop first, so one object holds at most one process, and the destructor stops it. kdig
 * runs the command-line client as a coroutine and turns its text output into a KdigResult; fields
 * the output lacks keep their defaults.
 */
#include "DnsPeers.h"

#include <QCoroProcess>
#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSslKey>
#include <QTcpServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

namespace quelmo::testing {

// The kernel picks the port for port 0, and the server closes when it goes out of scope, which
// frees the port for the caller; if listening fails, serverPort gives 0.
quint16 freeTcpPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

quint16 freeUdpPort()
{
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    return socket.localPort();
}

namespace {

// Empty on success. A timeout after 30 s, a crash or a nonzero exit returns the program name, its
// merged output and the process error text instead.
QString run(const QString& program, const QStringList& arguments, const QString& directory)
{
    QProcess process;
    process.setWorkingDirectory(directory);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAll()) + process.errorString();
    return {};
}

} // namespace

// The extension file is written first because the third openssl step reads it by its relative name
// through -extfile.
QString TestCertificates::make(const QString& directory, TestCertificates* out, const QString& subjectAltNames)
{
    const QString ext = directory + QStringLiteral("/san.ext");
    QFile file(ext);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write("basicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature,keyEncipherment\n"
               "extendedKeyUsage=serverAuth\n"
               "subjectAltName=" + (subjectAltNames.isEmpty() ? QByteArray("DNS:localhost,DNS:ws.quelmo.test,IP:127.0.0.1,IP:::1")
                                                               : subjectAltNames.toUtf8()) + "\n");
    file.close();
    const QString ossl = QStringLiteral("openssl");
    // The steps run in order with the working directory set to `directory`, so the relative file
    // names resolve there. First a self-signed P-256 CA valid for 2 days, then a server key and
    // request, then the request signed by the CA. -CAcreateserial leaves a serial file beside
    // them.
    const QList<QStringList> steps = {
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=Quelmo Test CA", "-keyout", "ca.key", "-out", "ca.pem",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
         "-keyout", "server.key", "-out", "server.csr"},
        {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
         "-extfile", "san.ext", "-out", "server.pem"},
    };
    for (const auto& step : steps) {
        if (QString error = run(ossl, step, directory); !error.isEmpty())
            return error;
    }
    // `out` is filled only after every step succeeded; on any error it is left as it was.
    out->caFile = directory + QStringLiteral("/ca.pem");
    out->certFile = directory + QStringLiteral("/server.pem");
    out->keyFile = directory + QStringLiteral("/server.key");
    return {};
}

QSslConfiguration TestCertificates::serverConfiguration() const
{
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    QFile cert(certFile), key(keyFile);
    // A file that cannot be opened is skipped, and the configuration then has no certificate or
    // key. The key is read as EC to match the prime256v1 keys that make creates.
    if (cert.open(QIODevice::ReadOnly))
        tls.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
    if (key.open(QIODevice::ReadOnly))
        tls.setPrivateKey(QSslKey(&key, QSsl::Ec, QSsl::Pem));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    return tls;
}

Dnsdist::~Dnsdist()
{
    stop();
}

QString Dnsdist::dohLocal(quint16 port, const TestCertificates& certs)
{
    // The two-argument arg fills %2 and %3 in one pass, so a '%' inside a certificate path is not
    // read as a placeholder. With exactPathMatching off, paths below /dns-query match too.
    return QStringLiteral("addDOHLocal(\"127.0.0.1:%1\", \"%2\", \"%3\", \"/dns-query\", { exactPathMatching = false })\n")
        .arg(port)
        .arg(certs.certFile, certs.keyFile);
}

QString Dnsdist::start(const QString& luaConfig, quint16 readyTcpPort)
{
    stop();
    const QString path = m_dir.filePath(QStringLiteral("dnsdist.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    // This line comes before the test's own Lua, so every config starts with security polling
    // turned off.
    file.write("setSecurityPollSuffix(\"\")\n");
    file.write(luaConfig.toUtf8());
    file.close();

    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(QStringLiteral("dnsdist"), {QStringLiteral("--supervised"), QStringLiteral("--disable-syslog"),
                                                 QStringLiteral("-C"), path});
    if (!m_process->waitForStarted(10000))
        return QStringLiteral("dnsdist did not start: ") + m_process->errorString();

    // Readiness is polled, because the process gives no other sign of it. Each round tries a TCP
    // connection for up to 200 ms and then sleeps 50 ms, so 20 s allows at least about 80 rounds.
    // If dnsdist exits first, its output is returned at once.
    const QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (m_process->state() != QProcess::Running) {
            m_process->waitForFinished(1000);
            return QStringLiteral("dnsdist exited: ") + QString::fromLocal8Bit(m_process->readAll());
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, readyTcpPort);
        if (probe.waitForConnected(200))
            return {};
        QThread::msleep(50);
    }
    // The output is read before stop(), because stop resets m_process.
    const QString output = QString::fromLocal8Bit(m_process->readAll());
    stop();
    return QStringLiteral("dnsdist did not listen in time: ") + output;
}

void Dnsdist::stop()
{
    // With no process this returns at once, so start and the destructor can call it without
    // checking.
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        // terminate asks the process to end, and kill follows only if it has not ended within 5 s.
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

bool Dnsdist::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

namespace {

KdigResult parseKdig(int exitCode, QString output)
{
    KdigResult result;
    result.exitCode = exitCode;
    result.output = std::move(output);
    // The header line, such as "status: NOERROR; id: 4711", gives both the status and the id. The
    // pattern objects are static, so they are built once.
    static const QRegularExpression header(QStringLiteral("status: ([A-Z]+); id: (\\d+)"));
    if (const auto m = header.match(result.output); m.hasMatch()) {
        result.status = m.captured(1);
        result.id = m.captured(2).toInt();
    }
    static const QRegularExpression flags(QStringLiteral(";; Flags:([a-z ]*);"));
    if (const auto m = flags.match(result.output); m.hasMatch())
        result.flags = m.captured(1).split(u' ', Qt::SkipEmptyParts);
    static const QRegularExpression took(QStringLiteral(";; From \\S+ in ([0-9.]+) ms"));
    if (const auto m = took.match(result.output); m.hasMatch())
        result.milliseconds = m.captured(1).toDouble();
    static const QRegularExpression space(QStringLiteral("\\s+"));
    bool inAnswers = false;
    for (const QString& line : result.output.split(u'\n')) {
        if (line.startsWith(QLatin1String(";; ANSWER SECTION:"))) {
            inAnswers = true;
        } else if (inAnswers) {
            if (line.trimmed().isEmpty() || line.startsWith(u';'))
                break;
            result.answers << line.split(space, Qt::SkipEmptyParts).last();
        }
    }
    return result;
}

} // namespace

QCoro::Task<KdigResult> kdig(quint16 port, QString name, QString type, int timeoutSeconds, QString server, QStringList options,
                             QStringList prefix)
{
    // The parameters are taken by value so that they live in the coroutine frame across the
    // awaits.
    QStringList arguments = prefix + QStringList{QStringLiteral("kdig"), QStringLiteral("@") + server, QStringLiteral("-p"), QString::number(port),
                                                 name, type, QStringLiteral("+retry=0"), QStringLiteral("+timeout=%1").arg(timeoutSeconds)}
        + options;
    // The first element becomes the program. With no prefix that is "kdig"; otherwise it is the
    // prefix's first word, and kdig and its arguments follow as that program's arguments.
    const QString program = arguments.takeFirst();
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    co_await qCoro(process).start(program, arguments);
    // The process gets 10 s beyond kdig's own timeout. The co_await keeps the event loop, and with
    // it the proxy under test, running meanwhile.
    co_await qCoro(process).waitForFinished(std::chrono::seconds(timeoutSeconds + 10));
    // A crash gives -1, so it is never mistaken for a real exit code.
    const int exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    co_return parseKdig(exitCode, QString::fromLocal8Bit(process.readAll()));
}

} // namespace quelmo::testing
