#include "ProviderStateReport.h"

#include <Logger.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace quelmo {

namespace {

const Logger& log()
{
    static const Logger logger(QStringLiteral("com.quelmo.system"), QStringLiteral("provider"));
    return logger;
}

} // namespace

ReportingProvider::ReportingProvider(Provider& provider, QString path)
    : m_provider(provider)
    , m_path(std::move(path))
{
    report(ProviderState::Status::Stopped, ProviderState::notStartedReason());
}

QCoro::Task<QString> ReportingProvider::start()
{
    m_problem.clear();
    m_fallback = false;
    m_fallbackReason.clear();
    const QString error = co_await m_provider.start();
    if (error.isEmpty()) {
        m_started = true;
        reportStarted();
    } else {
        report(ProviderState::Status::Failed, error);
    }
    co_return error;
}

QCoro::Task<> ReportingProvider::stop(int reason)
{
    m_started = false;
    // Said before anything of the protection goes (the capture, the chains), and before a stop
    // that may wait seconds (the dying breath): the process is alive and still the unit's, so
    // whatever its file says meanwhile is believed.
    report(ProviderState::Status::Stopped, ProviderState::stopReasonText(reason));
    co_await m_provider.stop(reason);
}

void ReportingProvider::setProblem(const QString& problem)
{
    if (problem == m_problem)
        return;
    m_problem = problem;
    if (m_started)
        reportStarted();
}

void ReportingProvider::setFallback(bool fallback, const QString& why)
{
    const QString reason = fallback ? why : QString();
    if (fallback == m_fallback && reason == m_fallbackReason)
        return;
    m_fallback = fallback;
    m_fallbackReason = reason;
    if (m_started)
        reportStarted();
}

void ReportingProvider::reportStarted()
{
    if (m_problem.isEmpty())
        report(ProviderState::Status::Serving, m_fallback ? m_fallbackReason : QString());
    else
        report(ProviderState::Status::Failed, m_problem);
}

QCoro::Task<> ReportingProvider::sleep()
{
    return m_provider.sleep();
}

void ReportingProvider::wake()
{
    m_provider.wake();
}

void ReportingProvider::report(ProviderState::Status status, const QString& reason)
{
    if (m_path.isEmpty())
        return;
    ProviderState state{status, reason, 0, QDateTime::currentDateTimeUtc(), status == ProviderState::Status::Serving && m_fallback};
    // With what tells this process from a later one given its id.
    state.writtenBy(QCoreApplication::applicationPid());
    QString problem = prepareProviderStateFolder(QFileInfo(m_path).absolutePath());
    if (problem.isEmpty()) {
        QSaveFile file(m_path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(state.toJson());
            if (file.commit()) {
                // Readable by every user, whatever the process's umask.
                QFile::setPermissions(m_path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
            } else {
                problem = file.errorString();
            }
        } else {
            problem = file.errorString();
        }
    }
    if (problem.isEmpty()) {
        m_warned = false;
        return;
    }
    // Once per run of failures: the provider works on without its report.
    if (!m_warned)
        log().error(QStringLiteral("Cannot report the provider's state in %1: %2").arg(m_path, problem));
    m_warned = true;
}

} // namespace quelmo
