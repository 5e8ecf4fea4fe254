#include "SystemExtensionActivator.h"

#include <ExtensionManager.h>

#include <QQmlEngine>
#include <QTimer>

namespace quelmo {

SystemExtensionActivator::SystemExtensionActivator(ExtensionManager& manager, QObject* parent)
    : QObject(parent)
    , m_manager(manager)
{
}

SystemExtensionActivator& SystemExtensionActivator::shared()
{
    static auto* activator = new SystemExtensionActivator(ExtensionManager::shared());
    return *activator;
}

SystemExtensionActivator* SystemExtensionActivator::create(QQmlEngine*, QJSEngine*)
{
    auto* activator = &shared();
    QQmlEngine::setObjectOwnership(activator, QQmlEngine::CppOwnership);
    return activator;
}

void SystemExtensionActivator::activateExtensions()
{
    setState({State::Activating, {}});
    ++m_round;
    m_pendingActivations = 2;
    m_roundFailed = false;
    submit(QString::fromLatin1(dnsProxyIdentifier), m_round);
    submit(QString::fromLatin1(contentFilterIdentifier), m_round);
    m_log.info(QStringLiteral("Submitted activation requests for DNS proxy + content filter"));
}

void SystemExtensionActivator::submit(const QString& identifier, quint64 round)
{
    // Every answer is handled in a later turn of the event loop, tagged with its round.
    ActivationCallbacks callbacks;
    callbacks.needsUserApproval = [this, round](const QString& id) {
        QTimer::singleShot(0, this, [=, this] { needsApproval(round, id); });
    };
    callbacks.finished = [this, round](const QString& id, int result) {
        QTimer::singleShot(0, this, [=, this] { finished(round, id, result); });
    };
    callbacks.failed = [this, round](const QString& id, const ExtensionError& error) {
        QTimer::singleShot(0, this, [=, this] {
            failed(round, id, error.domain, error.code, error.localizedDescription);
        });
    };
    m_manager.submitActivation(identifier, this, std::move(callbacks));
}

bool SystemExtensionActivator::isCurrent(quint64 round, const QString& identifier) const
{
    if (round == m_round)
        return true;
    m_log.info(QStringLiteral("Ignoring an answer for %1 from an earlier activation").arg(identifier));
    return false;
}

void SystemExtensionActivator::needsApproval(quint64 round, const QString& identifier)
{
    if (!isCurrent(round, identifier))
        return;
    m_log.info(QStringLiteral("System extension %1 needs user approval").arg(identifier));
    if (!m_roundFailed)
        setState({State::NeedsApproval, {}});
}

void SystemExtensionActivator::finished(quint64 round, const QString& identifier, int result)
{
    if (!isCurrent(round, identifier))
        return;
    switch (result) {
    case int(ActivationResult::Completed):
        m_log.info(QStringLiteral("System extension %1 activated").arg(identifier));
        if (--m_pendingActivations <= 0 && !m_roundFailed)
            setState({State::Activated, {}});
        break;
    case int(ActivationResult::WillCompleteAfterReboot):
        m_log.info(QStringLiteral("System extension %1 will complete after reboot").arg(identifier));
        if (!m_roundFailed)
            setState({State::NeedsApproval, {}});
        break;
    default:
        m_log.error(QStringLiteral("System extension %1 unknown result: %2").arg(identifier).arg(result));
        m_roundFailed = true;
        setState({State::Failed, QStringLiteral("Unknown result")});
        break;
    }
}

void SystemExtensionActivator::failed(quint64 round, const QString& identifier, const QString& domain, qint64 code,
                                      const QString& description)
{
    if (!isCurrent(round, identifier))
        return;
    const QString message =
        QStringLiteral("%1: Domain: %2, Code: %3, %4").arg(identifier, domain).arg(code).arg(description);
    m_log.error(QStringLiteral("System extension failed: %1").arg(message));
    if (identifier == QLatin1String(dnsProxyIdentifier)) {
        m_roundFailed = true;
        setState({State::Failed, message});
        return;
    }
    // The content filter is optional: its failure counts as a finished request.
    if (--m_pendingActivations <= 0 && m_state.state == State::Activating)
        setState({State::Activated, {}});
}

void SystemExtensionActivator::setState(ActivationState state)
{
    if (state == m_state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

} // namespace quelmo
