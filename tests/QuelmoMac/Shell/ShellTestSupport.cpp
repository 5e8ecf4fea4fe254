#include "ShellTestSupport.h"



#include <HttpSession.h>
#include <StandInProcess.h>
#include <ApplicationService.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QTcpServer>
#include <QFile>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <DnsPeers.h>
#include <QTemporaryDir>

#include <future>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

void isolateTestEnvironment()
{
    static QTemporaryDir home;
    for (const char* name : {"config", "data", "cache", "runtime", "notify"})
        QDir(home.path()).mkpath(QString::fromLatin1(name));
    QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral("cache"))));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(home.filePath(QStringLiteral("runtime"))));
    qputenv("QUELMO_NOTIFY_DIR", QFile::encodeName(home.filePath(QStringLiteral("notify"))));
    // Never the user's desktop keyring: the keychain keeps its items in the data folder above.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

FlushToolRecorder::FlushToolRecorder(QString logPath)
    : m_logPath(std::move(logPath))
    , m_scriptPath(m_logPath + QStringLiteral(".sh"))
{
    QFile script(m_scriptPath);
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\necho flushed >> '" + QFile::encodeName(m_logPath) + "'\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("QUELMO_FLUSH_COMMAND", QFile::encodeName(m_scriptPath));
}

FlushToolRecorder::~FlushToolRecorder()
{
    qunsetenv("QUELMO_FLUSH_COMMAND");
}

int FlushToolRecorder::runs() const
{
    QFile log(m_logPath);
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return int(log.readAll().count('\n'));
}

ReadOnlyDirectory::ReadOnlyDirectory(QString path)
    : m_path(std::move(path))
{
    QDir().mkpath(m_path);
    if (::geteuid() == 0) {
        // Root writes through permissions; an immutable folder refuses even root.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            m_immutable = m_readOnly = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
    } else {
        m_readOnly = QFile::setPermissions(m_path, QFile::ReadOwner | QFile::ExeOwner);
    }
}

ReadOnlyDirectory::~ReadOnlyDirectory()
{
    if (m_immutable) {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            ::close(fd);
    } else if (m_readOnly) {
        QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

StandIn::StandIn() = default;
StandIn::~StandIn() = default;

bool StandIn::start()
{
    m_process = std::make_unique<quelmo::test::StandInProcess>();
    if (!m_process->isReady())
        qWarning("stand-in: %s", qPrintable(m_process->error()));
    return m_process->isReady();
}

QString StandIn::backendURL() const
{
    return m_process->backendURL();
}

QString StandIn::anonKey() const
{
    return m_process->anonKey();
}

quelmo::Settings StandIn::settings() const
{
    quelmo::Settings settings = quelmo::Settings::defaults();
    settings.backendURL = m_process->backendURL();
    settings.anonKey = m_process->anonKey();
    settings.webURL = m_process->webURL();
    return settings;
}

QByteArray StandIn::configText() const
{
    return m_process->configText();
}

QList<StandIn::FunctionCall> StandIn::functionCalls() const
{
    const QNetworkRequest request(QUrl(m_process->controlURL() + QStringLiteral("/control/function-calls")));
    const quelmo::HttpResponse response = QCoro::waitFor(quelmo::HttpSession::shared().get(request));
    QList<FunctionCall> calls;
    const quelmo::Json list = quelmo::Json::parse(response.body.toStdString(), nullptr, false);
    if (!list.is_array())
        return calls;
    for (const quelmo::Json& item : list) {
        FunctionCall call;
        call.name = QString::fromStdString(item.value("name", std::string()));
        call.body = item.value("body", quelmo::Json());
        call.apikeyHeader = item.value("apikey_header", false);
        call.userToken = item.value("user_token", false);
        call.status = item.value("status", 0);
        calls.append(call);
    }
    return calls;
}

QList<StandIn::FunctionCall> StandIn::dyingBreathReports() const
{
    QList<FunctionCall> reports;
    for (const FunctionCall& call : functionCalls())
        if (call.name == QLatin1String("dying-breath"))
            reports.append(call);
    return reports;
}

void StandIn::fail(const QString& path, const QByteArray& method, int status, int count) const
{
    const QNetworkRequest request(QUrl(m_process->controlURL() + QStringLiteral("/control/faults?path=%1&method=%2&status=%3&count=%4")
                                                                     .arg(path, QString::fromLatin1(method))
                                                                     .arg(status)
                                                                     .arg(count)));
    const quelmo::HttpResponse response = QCoro::waitFor(quelmo::HttpSession::shared().post(request, QByteArray()));
    if (!response.isSuccess())
        qFatal("stand-in refused to arm a failure: %s", response.body.constData());
}

QString unreachableURL()
{
    // A port that was free a moment ago and has nobody listening now.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return QStringLiteral("http://127.0.0.1:%1").arg(port);
}

bool handOverUrl(const QUrl& url, const QString& busAddress)
{
    auto sent = std::async(std::launch::async, [=] {
        const QString name = QStringLiteral("launcher");
        const bool delivered = quelmo::ApplicationService::openInRunningInstance(url, QDBusConnection::connectToBus(busAddress, name));
        QDBusConnection::disconnectFromBus(name);
        return delivered;
    });
    while (sent.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return sent.get();
}

namespace {

QString dnsProxyProgram()
{
    return qEnvironmentVariable("QUELMO_BINARY_DIR") + QStringLiteral("/QuelmoDNSProxy/quelmo-dnsproxy");
}

} // namespace

DnsProxyDaemon::~DnsProxyDaemon()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool DnsProxyDaemon::isBuilt()
{
    return QFileInfo::exists(dnsProxyProgram());
}

bool DnsProxyDaemon::start(const QByteArray& standInConfig, const QString& sharedDefaultsFile, const QString& systemConfigDir)
{
    m_port = quelmo::testing::freeUdpPort();
    const QString configPath = m_dir.filePath(QStringLiteral("dnsproxy.conf"));
    QFile config(configPath);
    if (!config.open(QIODevice::WriteOnly))
        return false;
    config.write(standInConfig);
    // Its state file and root's memory of the protected user stay in the test's folder.
    config.write(QStringLiteral("listen=127.0.0.1:%1\nsharedDefaultsFile=%2\nsystemConfigDir=%3\nflushTool=true\n"
                                "providerStateDir=%4\nstateDir=%5\n")
                     .arg(m_port)
                     .arg(sharedDefaultsFile, systemConfigDir, m_dir.filePath(QStringLiteral("state")),
                          m_dir.filePath(QStringLiteral("lib")))
                     .toUtf8());
    config.close();
    m_process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process, [this] {
        const QByteArray bytes = m_process.readAllStandardError();
        std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
        m_log += QString::fromUtf8(bytes);
    });
    m_process.start(dnsProxyProgram(), {QStringLiteral("--config"), configPath});
    return m_process.waitForStarted(10000);
}

bool DnsProxyDaemon::waitForLog(const QString& text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!m_log.contains(text) && !deadline.hasExpired() && m_process.state() == QProcess::Running)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return m_log.contains(text);
}
