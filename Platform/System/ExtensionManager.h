#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <functional>

namespace quelmo {

// Raw results of a finished activation; any other value is an unknown result.
enum class ActivationResult : int { Completed = 0, WillCompleteAfterReboot = 1 };

struct ExtensionError {
    QString domain;
    qint64 code = 0;
    QString localizedDescription;
    bool operator==(const ExtensionError&) const = default;
};

// What a request reports back, each with the request's extension identifier. Called on the
// thread of the request's context object, always after `submitActivation` has returned.
struct ActivationCallbacks {
    std::function<void(const QString& identifier)> needsUserApproval;
    std::function<void(const QString& identifier, int result)> finished; // an ActivationResult, or unknown
    std::function<void(const QString& identifier, const ExtensionError& error)> failed;
};

// How asking for the administrator's approval ended: approved, or the reason it was not.
struct ApprovalResult {
    bool approved = false;
    QString message; // for a person, when not approved
};

// Installs ("activates") the daemons the app depends on.
class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;

    // Submits one activation request; its answers go to `callbacks` until `context` is destroyed.
    virtual void submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks) = 0;

    // Asks the system's administrator to approve the extensions that need it; `done` is called
    // once, later, unless `context` is gone by then. Pending requests see the approval through
    // their own checks; callers usually submit the activations again afterwards.
    virtual void requestApproval(const QStringList& identifiers, QObject* context,
                                 std::function<void(const ApprovalResult&)> done) = 0;

    // The process's manager: the systemd one unless tests put another in place.
    static ExtensionManager& shared();
    static void setShared(ExtensionManager* manager); // nullptr restores the default
};

// On Linux an extension is a daemon with a systemd unit. Activating it checks that its program
// and unit are installed (else it fails) and that the unit is enabled. A unit that is installed
// but not enabled needs the administrator's approval: `requestApproval` runs the authoriser
// (polkit's `pkexec systemctl enable --now <units>`, which asks for an administrator's password);
// the request keeps looking meanwhile (one look per extension however often it is submitted)
// and completes once the unit is enabled, by whoever enabled it.
class SystemdExtensionManager : public QObject, public ExtensionManager {
    Q_OBJECT
public:
    static constexpr auto errorDomain = "com.quelmo.system.extensions";
    enum ErrorCode : int { UnknownExtension = 1, ProgramMissing = 2, UnitMissing = 3 };

    struct Extension {
        QString identifier;
        QString unitName;
        QString programPath; // empty: the program the unit's ExecStart= runs
    };
    struct Layout {
        QList<Extension> extensions;
        QStringList unitDirectories; // searched for the unit and for *.wants / *.requires links
        std::chrono::milliseconds approvalPollInterval;
        QStringList authoriser;      // program and arguments; the unit names are appended
    };
    // "com.quelmo.mac.dnsproxy" and "com.quelmo.mac.contentfilter" with their units and the
    // programs those run, systemd's unit folders, a look every two seconds while approval is
    // pending, and `pkexec systemctl enable --now` as the authoriser.
    static Layout defaultLayout();

    explicit SystemdExtensionManager(Layout layout = defaultLayout(), QObject* parent = nullptr);

    void submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks) override;
    void requestApproval(const QStringList& identifiers, QObject* context,
                         std::function<void(const ApprovalResult&)> done) override;
    // How many requests are still looking for their approval.
    int pendingApprovalChecks() const;

    enum class UnitState { Missing, Disabled, Enabled };
    UnitState unitState(const QString& unitName) const;
    // The unit's definition (the first folder that has it, masks aside); empty when there is none.
    QString unitFile(const QString& unitName) const;
    // The program of the first ExecStart= line of a unit file's text; empty when there is none.
    static QString execStartProgram(const QByteArray& unitText);

private:
    Layout m_layout;
    // The look of each extension's latest request that waits for approval.
    QHash<QString, QPointer<QTimer>> m_polls;
};

// For tests: each identifier answers with the outcomes scripted for it, in order, one per turn of
// the event loop after the request was submitted; `deliver` answers the latest request of an
// identifier at once instead.
class ScriptedExtensionManager : public ExtensionManager {
public:
    struct Outcome {
        enum Kind { Completed, NeedsApproval, WillCompleteAfterReboot, Failed, Unknown };
        Kind kind = Completed;
        ExtensionError error; // Failed
        int rawResult = 99;   // Unknown

        static Outcome completed() { return {Completed}; }
        static Outcome needsApproval() { return {NeedsApproval}; }
        static Outcome willCompleteAfterReboot() { return {WillCompleteAfterReboot}; }
        static Outcome failed(QString domain, qint64 code, QString description)
        {
            return {Failed, {std::move(domain), code, std::move(description)}};
        }
        static Outcome unknown(int rawResult = 99) { return {Unknown, {}, rawResult}; }
    };

    void script(const QString& identifier, QList<Outcome> outcomes);
    void deliver(const QString& identifier, const Outcome& outcome);
    const QStringList& submitted() const { return m_submitted; }
    // The answer to the next approval requests (approved unless scripted otherwise), and the
    // identifiers each request named.
    void scriptApproval(ApprovalResult result) { m_approval = std::move(result); }
    const QList<QStringList>& approvalRequests() const { return m_approvalRequests; }

    void submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks) override;
    void requestApproval(const QStringList& identifiers, QObject* context,
                         std::function<void(const ApprovalResult&)> done) override;

private:
    struct Request {
        QString identifier;
        QPointer<QObject> context;
        ActivationCallbacks callbacks;
    };
    static void answer(const Request& request, const Outcome& outcome);

    QHash<QString, QList<Outcome>> m_scripts;
    QStringList m_submitted;
    QList<Request> m_requests;
    ApprovalResult m_approval{true, {}};
    QList<QStringList> m_approvalRequests;
};

} // namespace quelmo
