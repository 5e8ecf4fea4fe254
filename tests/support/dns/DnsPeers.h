#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QProcess>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quelmo::testing {

// A free loopback port: bound to port 0 and released (tests never use fixed ports).
quint16 freeTcpPort();
quint16 freeUdpPort();

// A throwaway CA and a server certificate signed by it for "localhost", the test names
// (ws.quelmo.test) and 127.0.0.1, or for the names given (openssl's subjectAltName form,
// "DNS:a.test,IP:10.0.0.1"), made with openssl in a temporary folder.
struct TestCertificates {
    QString caFile;
    QString certFile;
    QString keyFile;
    // Empty on success, else what openssl said.
    static QString make(const QString& directory, TestCertificates* out, const QString& subjectAltNames = {});
    // The server side: the certificate and its key, no client certificates asked.
    QSslConfiguration serverConfiguration() const;
};

// A dnsdist process with a config made by the test. `start` adds what every config needs
// (no security polling) and waits until the given TCP port accepts connections. The process
// is stopped when the object goes.
class Dnsdist {
public:
    Dnsdist() = default;
    ~Dnsdist();
    Dnsdist(const Dnsdist&) = delete;
    Dnsdist& operator=(const Dnsdist&) = delete;

    // Empty on success, else dnsdist's output.
    QString start(const QString& luaConfig, quint16 readyTcpPort);
    void stop();
    bool isRunning() const;
    qint64 processId() const { return m_process ? m_process->processId() : 0; }

    // A DoH listener on 127.0.0.1:port that accepts any path below /dns-query
    // (/dns-query/<client id>), with the certificate of `certs`.
    static QString dohLocal(quint16 port, const TestCertificates& certs);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
};

struct KdigResult {
    int exitCode = -1;
    QString status;            // "NOERROR", "NXDOMAIN", "SERVFAIL"…; empty without a reply
    int id = -1;
    QStringList flags;         // the reply's header flags as kdig names them ("qr", "rd", "ra"…)
    QStringList answers;       // rdata of the answer section, in order
    double milliseconds = -1;  // how long the reply took, as kdig measured it
    QString output;
};

// Runs kdig against a UDP server without blocking the event loop (the proxy under test runs
// in it): one try, `timeoutSeconds` to wait; `options` are kdig's own ("+nordflag", "+cdflag"…);
// `prefix` runs it through another program (a network namespace's `ip netns exec NAME`).
QCoro::Task<KdigResult> kdig(quint16 port, QString name, QString type = QStringLiteral("A"), int timeoutSeconds = 5,
                             QString server = QStringLiteral("127.0.0.1"), QStringList options = {}, QStringList prefix = {});

} // namespace quelmo::testing
