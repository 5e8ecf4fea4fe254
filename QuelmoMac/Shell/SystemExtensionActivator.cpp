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
    m_needsApproval.clear();
    m_failureTexts.clear();
    setApproval(m_approving, {});
    submit(QString::fromLatin1(dnsProxyIdentifier), m_round);
    submit(QString::fromLatin1(contentFilterIdentifier), m_round);
    m_log.info(QStringLiteral("Submitted activation requests for DNS proxy + content filter"));
}

void SystemExtensionActivator::approveExtensions()
{
    if (m_approving)
        return;
    if (m_state.state != State::NeedsApproval || m_needsApproval.isEmpty()) {
        activateExtensions();
        return;
    }
    setApproval(true, {});
    m_log.info(QStringLiteral("Asking for approval of %1").arg(m_needsApproval.join(QStringLiteral(", "))));
    m_manager.requestApproval(m_needsApproval, this, [this](const ApprovalResult& result) {
        if (!result.approved)
            m_log.info(QStringLiteral("Approval not given: %1").arg(result.message));
        setApproval(false, result.approved ? QString() : result.message);
        // Look again either way: the units may have been switched on meanwhile.
        if (result.approved)
            activateExtensions();
    });
}

QString SystemExtensionActivator::failureTextFor(const QString& identifier, const QString& domain, qint64 code,
                                                 const QString& description)
{
    const QString service = identifier == QLatin1String(dnsProxyIdentifier)
                                ? QStringLiteral("Quelmo's DNS protection service (quelmo-dnsproxy)")
                                : QStringLiteral("Quelmo's content filter service (quelmo-contentfilter)");
    if (domain == QLatin1String(SystemdExtensionManager::errorDomain)
        && (code == SystemdExtensionManager::ProgramMissing || code == SystemdExtensionManager::UnitMissing))
        return QStringLiteral("%1 is not installed.").arg(service);
    return QStringLiteral("%1 could not be set up: %2").arg(service, description);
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
    if (!m_needsApproval.contains(identifier))
        m_needsApproval << identifier;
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
        m_needsApproval.removeAll(identifier);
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
        m_failureTexts << QStringLiteral("Setting up Quelmo's services gave an unknown result.");
        setState({State::Failed, QStringLiteral("Unknown result")}, m_failureTexts.join(QLatin1Char(' ')));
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
    // Either daemon's failure fails the step: without the content filter, DNS over HTTPS would
    // walk around the proxy. The first failure's message stands; the text names every failure.
    m_roundFailed = true;
    m_failureTexts << failureTextFor(identifier, domain, code, description);
    QString text = m_failureTexts.join(QLatin1Char(' '));
    if (text.contains(QLatin1String(" is not installed.")))
        text += QStringLiteral(" Install the quelmo package with your software manager (or “sudo apt install quelmo”), then try again.");
    const QString shownMessage = m_state.state == State::Failed ? m_state.message : message;
    setState({State::Failed, shownMessage}, text);
}

void SystemExtensionActivator::setState(ActivationState state, QString failureText)
{
    if (state == m_state && failureText == m_failureText)
        return;
    m_state = std::move(state);
    m_failureText = std::move(failureText);
    emit stateChanged();
}

void SystemExtensionActivator::setApproval(bool approving, QString error)
{
    if (approving == m_approving && error == m_approvalError)
        return;
    m_approving = approving;
    m_approvalError = std::move(error);
    emit approvalChanged();
}

} // namespace quelmo
