/*
 * Chooses the process's extension manager and implements the two managers. The systemd manager
 * looks an identifier up in its layout and, on a later turn of the event loop, checks the unit's
 * definition, its program and whether it is enabled. A disabled unit is reported once as needing
 * approval, and a repeating timer then looks again until the unit is enabled, a check fails or the
 * context is destroyed. `requestApproval` runs the authoriser with the deduplicated unit names and
 * turns its exit into an `ApprovalResult`. The scripted manager records every request and plays
 * its scripted outcomes one per loop turn, while `deliver` answers at once.
 */
#include "ExtensionManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTimer>

namespace quelmo {

using namespace std::chrono_literals;

namespace {

// Set by `setShared`; while it is non-null, `shared()` returns it instead of the systemd manager.
// It is never deleted here.
ExtensionManager* sharedOverride = nullptr;

} // namespace

ExtensionManager& ExtensionManager::shared()
{
    if (sharedOverride)
        return *sharedOverride;
    // Created on the first call made without an override and parented to the application object,
    // so it is destroyed with that object; without a QCoreApplication it has no parent.
    static SystemdExtensionManager* manager = new SystemdExtensionManager(SystemdExtensionManager::defaultLayout(),
                                                                          QCoreApplication::instance());
    return *manager;
}

// The caller keeps ownership of `manager`; after nullptr, `shared()` lazily creates or reuses the
// systemd manager.
void ExtensionManager::setShared(ExtensionManager* manager)
{
    sharedOverride = manager;
}

// Empty program paths mean the program is read from each unit's ExecStart= line; directories are
// searched in the order listed.
SystemdExtensionManager::Layout SystemdExtensionManager::defaultLayout()
{
    return {
        {{QStringLiteral("com.quelmo.mac.dnsproxy"), QStringLiteral("quelmo-dnsproxy.service"), {}},
         {QStringLiteral("com.quelmo.mac.contentfilter"), QStringLiteral("quelmo-contentfilter.service"), {}}},
        {QStringLiteral("/etc/systemd/system"), QStringLiteral("/run/systemd/system"), QStringLiteral("/usr/local/lib/systemd/system"),
         QStringLiteral("/usr/lib/systemd/system"), QStringLiteral("/lib/systemd/system")},
        2s,
        // Full paths: pkexec would look a bare name up in the caller's PATH.
        {QStringLiteral("/usr/bin/pkexec"), QStringLiteral("/usr/bin/systemctl"), QStringLiteral("enable"), QStringLiteral("--now")},
    };
}

SystemdExtensionManager::SystemdExtensionManager(Layout layout, QObject* parent) : QObject(parent), m_layout(std::move(layout)) {}

// QFileInfo follows links, so a link to a regular file counts; the returned path is the link's own
// path in the first directory that qualifies.
QString SystemdExtensionManager::unitFile(const QString& unitName) const
{
    for (const QString& directory : m_layout.unitDirectories) {
        const QFileInfo unit(directory + QLatin1Char('/') + unitName);
        // A mask (a link to /dev/null) hides the unit from systemd, not its definition from us.
        if (unit.isFile() && !(unit.isSymLink() && unit.symLinkTarget() == QLatin1String("/dev/null")))
            return unit.filePath();
    }
    // Empty when no directory holds a regular file of that name; `submitActivation` reports that
    // as UnitMissing.
    return {};
}

QString SystemdExtensionManager::execStartProgram(const QByteArray& unitText)
{
    // Example: "ExecStart=-/usr/bin/foo --bar" loses "ExecStart=", then '-', then everything after
    // the first space, giving "/usr/bin/foo". A bare "ExecStart=" gives an empty program, so the
    // search goes on to the next such line.
    for (const QByteArray& rawLine : unitText.split('\n')) {
        const QByteArray line = rawLine.trimmed();
        if (!line.startsWith("ExecStart="))
            continue;
        // sizeof on the literal counts its terminating NUL, so 1 is subtracted to skip exactly the
        // ten characters of the key.
        QByteArray command = line.mid(int(sizeof "ExecStart=") - 1).trimmed();
        // Prefixes that change how systemd runs the program, not which one.
        while (!command.isEmpty() && QByteArrayView("@-:+!").contains(command.front()))
            command.remove(0, 1);
        // Only a single space separates fields here; `value(0)` yields an empty array when the
        // split has nothing.
        const QByteArray program = command.split(' ').value(0);
        if (!program.isEmpty())
            return QString::fromLocal8Bit(program);
    }
    return {};
}

// Installed and masked come from the first directory that has the name. Enabled comes from any
// *.wants or *.requires folder in any listed directory.
SystemdExtensionManager::UnitState SystemdExtensionManager::unitState(const QString& unitName) const
{
    bool installed = false;
    bool masked = false;
    bool enabled = false;
    for (const QString& directory : m_layout.unitDirectories) {
        const QFileInfo unit(directory + QLatin1Char('/') + unitName);
        // `exists()` follows links and is false for a dangling one, so `isSymLink()` is needed to
        // count a link whose target is gone.
        if (!installed && (unit.exists() || unit.isSymLink())) {
            installed = true;
            // The first folder that has it wins, as in systemd; a link to /dev/null is a mask.
            masked = unit.isSymLink() && unit.symLinkTarget() == QLatin1String("/dev/null");
        }
        // Example: an entry "multi-user.target.wants/quelmo-dnsproxy.service" in any listed
        // directory makes the unit Enabled, whatever the target folder is called.
        const QStringList targets = QDir(directory).entryList({QStringLiteral("*.wants"), QStringLiteral("*.requires")},
                                                              QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& target : targets) {
            const QFileInfo link(directory + QLatin1Char('/') + target + QLatin1Char('/') + unitName);
            enabled = enabled || link.exists() || link.isSymLink();
        }
    }
    if (!installed)
        return UnitState::Missing;
    // A masked unit reports Disabled even when wants-links exist, so activation asks for approval
    // instead of completing.
    return enabled && !masked ? UnitState::Enabled : UnitState::Disabled;
}

void SystemdExtensionManager::submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks)
{
    // Answers stop with the context; the work itself lives with this manager.
    const QPointer<QObject> guard(context);
    // True when no context was given, or while the given one exists; a request without a context
    // is answered regardless.
    auto alive = [guard, hasContext = context != nullptr] { return !hasContext || guard; };
    auto fail = [identifier, callbacks](ErrorCode code, const QString& description) {
        if (callbacks.failed)
            callbacks.failed(identifier, {QString::fromLatin1(errorDomain), code, description});
    };

    // The first extension with the identifier is used; later duplicates in the layout are never
    // reached.
    const auto it = std::find_if(m_layout.extensions.cbegin(), m_layout.extensions.cend(),
                                 [&](const Extension& e) { return e.identifier == identifier; });
    if (it == m_layout.extensions.cend()) {
        // Even an unknown identifier is answered on a later turn, so `failed` never runs inside
        // this call.
        QTimer::singleShot(0, this, [alive, fail, identifier] {
            if (alive())
                fail(UnknownExtension, QStringLiteral("No extension is known as %1").arg(identifier));
        });
        return;
    }
    // Copied so the closures below keep their own extension rather than pointing into `m_layout`.
    const Extension extension = *it;

    // One look at the installation; true when the request has its answer.
    auto check = [this, extension, identifier, callbacks, fail](bool firstLook) {
        // Checks run in order: definition, program, enabled state. Each failure is reported and
        // returns true, which ends the request.
        const QString unit = unitFile(extension.unitName);
        if (unit.isEmpty()) {
            fail(UnitMissing, QStringLiteral("The systemd unit %1 is not installed").arg(extension.unitName));
            return true;
        }
        // A layout path wins. Otherwise up to 1 MiB of the unit is read; an unreadable file leaves
        // the path empty, which is reported as a unit that starts no program.
        QString programPath = extension.programPath;
        if (programPath.isEmpty()) {
            QFile file(unit);
            if (file.open(QIODevice::ReadOnly))
                programPath = execStartProgram(file.read(1024 * 1024));
        }
        const QFileInfo program(programPath);
        if (programPath.isEmpty() || !program.isFile() || !program.isExecutable()) {
            fail(ProgramMissing, programPath.isEmpty() ? QStringLiteral("The systemd unit %1 starts no program").arg(extension.unitName)
                                                       : QStringLiteral("%1 is not installed").arg(programPath));
            return true;
        }
        switch (unitState(extension.unitName)) {
        case UnitState::Missing:
            fail(UnitMissing, QStringLiteral("The systemd unit %1 is not installed").arg(extension.unitName));
            return true;
        case UnitState::Enabled:
            if (callbacks.finished)
                callbacks.finished(identifier, int(ActivationResult::Completed));
            return true;
        // The approval prompt is sent only on the first look, so repeated polls never prompt
        // again; false keeps the request polling.
        case UnitState::Disabled:
            if (firstLook && callbacks.needsUserApproval)
                callbacks.needsUserApproval(identifier);
            return false;
        }
        return true;
    };

    // The first look runs on a later turn; the poll is only created when that look leaves the unit
    // disabled.
    QTimer::singleShot(0, this, [this, alive, check, identifier] {
        if (!alive() || check(true))
            return;
        // A newer request of the same extension supersedes the look of an older one.
        if (QTimer* older = m_polls.take(identifier))
            older->deleteLater();
        // Parented to the manager, so a poll still pending is destroyed with it; it fires every
        // `approvalPollInterval`.
        auto* poll = new QTimer(this);
        poll->setInterval(m_layout.approvalPollInterval);
        // The poll is also the receiver, so this connection ends when the timer is deleted.
        connect(poll, &QTimer::timeout, poll, [this, poll, alive, check, identifier] {
            // It keeps polling while the context lives and the unit stays disabled; an answer or a
            // destroyed context stops it.
            if (alive() && !check(false))
                return;
            // The entry is removed only if it still names this poll, so a newer request's poll
            // under the same identifier stays registered.
            if (m_polls.value(identifier) == poll)
                m_polls.remove(identifier);
            poll->deleteLater();
        });
        m_polls.insert(identifier, poll);
        poll->start();
    });
}

// Counts only entries whose timer still exists, since a QPointer becomes null once its timer is
// deleted.
int SystemdExtensionManager::pendingApprovalChecks() const
{
    int count = 0;
    for (const auto& poll : m_polls)
        count += poll ? 1 : 0;
    return count;
}

void SystemdExtensionManager::requestApproval(const QStringList& identifiers, QObject* context,
                                              std::function<void(const ApprovalResult&)> done)
{
    const QPointer<QObject> guard(context);
    auto finish = [guard, hasContext = context != nullptr, done](ApprovalResult result) {
        if ((!hasContext || guard) && done)
            done(result);
    };
    // Unknown identifiers are skipped and units are deduplicated. Example: both default
    // identifiers give arguments "enable --now quelmo-dnsproxy.service
    // quelmo-contentfilter.service".
    QStringList units;
    for (const QString& identifier : identifiers) {
        const auto it = std::find_if(m_layout.extensions.cbegin(), m_layout.extensions.cend(),
                                     [&](const Extension& e) { return e.identifier == identifier; });
        if (it != m_layout.extensions.cend() && !units.contains(it->unitName))
            units << it->unitName;
    }
    // With nothing to enable, or no authoriser configured, a refusal is still delivered on a later
    // turn, never inside this call.
    if (units.isEmpty() || m_layout.authoriser.isEmpty()) {
        QTimer::singleShot(0, this, [finish] { finish({false, QStringLiteral("There is nothing to switch on.")}); });
        return;
    }

    // Parented to the manager, and deleted once it fails to start or finishes.
    auto* process = new QProcess(this);
    process->setProgram(m_layout.authoriser.first());
    process->setArguments(m_layout.authoriser.mid(1) + units);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // Only a failed start ends the request here; other errors are followed by `finished`, which
    // answers. The message names the program's file name, such as "pkexec".
    connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        finish({false, QStringLiteral("%1 is not installed, so the services cannot be switched on from here.")
                           .arg(QFileInfo(process->program()).fileName())});
        process->deleteLater();
    });
    connect(process, &QProcess::finished, process, [process, finish](int exitCode, QProcess::ExitStatus status) {
        // The last line of standard error. Example: "a\nb\n" is trimmed to "a\nb" and yields "b";
        // empty output yields an empty string.
        const QString said = QString::fromLocal8Bit(process->readAllStandardError()).trimmed().split(QLatin1Char('\n')).constLast();
        process->deleteLater();
        // Exit 0 means approved; pending activation polls then find the enabled units on their
        // own.
        if (status == QProcess::NormalExit && exitCode == 0) {
            finish({true, {}});
            return;
        }
        // pkexec: 126 when the person dismissed the dialog or may not do this, 127 when the
        // authentication failed or no authentication agent runs.
        if (status == QProcess::NormalExit && exitCode == 126) {
            finish({false, QStringLiteral("Switching the services on was cancelled or not allowed.")});
            return;
        }
        // Any other exit, 127 included, or a crash ends here, quoting the authoriser's last line
        // of standard error when there is one.
        finish({false, said.isEmpty() ? QStringLiteral("The services could not be switched on.")
                                      : QStringLiteral("The services could not be switched on: %1").arg(said)});
    });
    process->start();
}

// Replaces any earlier script for the identifier; it applies to submissions made after this call.
void ScriptedExtensionManager::script(const QString& identifier, QList<Outcome> outcomes)
{
    m_scripts.insert(identifier, std::move(outcomes));
}

// Every submission is recorded, even one that has no script or no context; without either, nothing
// is played.
void ScriptedExtensionManager::submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks)
{
    m_submitted << identifier;
    Request request{identifier, context, std::move(callbacks)};
    m_requests << request;
    const QList<Outcome> outcomes = m_scripts.value(identifier);
    if (outcomes.isEmpty() || !context)
        return;
    // One outcome per turn of the loop, in order.
    auto step = std::make_shared<std::function<void(int)>>();
    *step = [request, outcomes, step](int index) {
        // Each outcome is scheduled with the context as receiver, so destroying it drops the rest.
        // Example: [needsApproval, completed] gives `needsUserApproval` on the first turn and
        // `finished(0)` on the next.
        if (!request.context || index >= outcomes.size())
            return;
        answer(request, outcomes.at(index));
        QTimer::singleShot(0, request.context, [step, index] { (*step)(index + 1); });
    };
    QTimer::singleShot(0, context, [step] { (*step)(0); });
}

// The scripted answer is copied now, so a later `scriptApproval` does not change it. Without a
// context it is posted to the application object, so `done` still runs.
void ScriptedExtensionManager::requestApproval(const QStringList& identifiers, QObject* context,
                                               std::function<void(const ApprovalResult&)> done)
{
    m_approvalRequests << identifiers;
    const ApprovalResult result = m_approval;
    QTimer::singleShot(0, context ? context : QCoreApplication::instance(), [done, result] {
        if (done)
            done(result);
    });
}

// Answers synchronously, searching from the end so the latest request of the identifier is the one
// answered. It does nothing when there is no such request, or when that request's context is gone.
void ScriptedExtensionManager::deliver(const QString& identifier, const Outcome& outcome)
{
    for (auto it = m_requests.crbegin(); it != m_requests.crend(); ++it) {
        if (it->identifier == identifier) {
            if (it->context)
                answer(*it, outcome);
            return;
        }
    }
}

// Completed maps to 0 and WillCompleteAfterReboot to 1; Unknown passes `rawResult` through, 99 by
// default.
void ScriptedExtensionManager::answer(const Request& request, const Outcome& outcome)
{
    const ActivationCallbacks& c = request.callbacks;
    switch (outcome.kind) {
    case Outcome::NeedsApproval:
        if (c.needsUserApproval)
            c.needsUserApproval(request.identifier);
        break;
    case Outcome::Completed:
    case Outcome::WillCompleteAfterReboot:
    case Outcome::Unknown:
        if (c.finished)
            c.finished(request.identifier, outcome.kind == Outcome::Completed                 ? int(ActivationResult::Completed)
                                           : outcome.kind == Outcome::WillCompleteAfterReboot ? int(ActivationResult::WillCompleteAfterReboot)
                                                                                              : outcome.rawResult);
        break;
    case Outcome::Failed:
        if (c.failed)
            c.failed(request.identifier, outcome.error);
        break;
    }
}

} // namespace quelmo
