#pragma once

#include "ProviderHost.h"
#include "ProviderState.h"

#include <QString>

namespace quelmo {

// A provider that reports what the one it wraps does, in the state file at `path`: stopped with
// "not started" at creation, serving once a start succeeded, failed with the start's error, and
// stopped with the stop's reason as soon as a stop begins. While started, the wrapped provider may
// say that it does not serve after all (`setProblem`: failed with that reason) or serves from a
// fallback. Reporting never changes what the provider does: a state that cannot be written is
// logged and the provider goes on. Run as root, it writes only into a folder that root owns and
// nobody else may write to (it creates a missing one, mode 0755).
class ReportingProvider : public Provider {
public:
    ReportingProvider(Provider& provider, QString path);

    QCoro::Task<QString> start() override;
    QCoro::Task<> stop(int reason) override;
    QCoro::Task<> sleep() override;
    void wake() override;

    // Why the started provider does not serve after all; "" when it serves. Kept until the next
    // start; reported at once while started.
    void setProblem(const QString& problem);
    void setFallback(bool fallback, const QString& why = {});

private:
    void report(ProviderState::Status status, const QString& reason);
    void reportStarted();

    Provider& m_provider;
    QString m_path;
    bool m_warned = false;
    bool m_started = false;
    QString m_problem;
    bool m_fallback = false;
    QString m_fallbackReason;
};

} // namespace quelmo
