#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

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

// Installs ("activates") the daemons the app depends on.
class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;

    // Submits one activation request; its answers go to `callbacks` until `context` is destroyed.
    virtual void submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks) = 0;

    // The process's manager: the systemd one unless tests put another in place.
    static ExtensionManager& shared();
    static void setShared(ExtensionManager* manager); // nullptr restores the default
};

// On Linux an extension is a daemon with a systemd unit. Activating it checks that its program
// and unit are installed (else it fails) and that the unit is enabled. A unit that is installed
// but not enabled needs the administrator's approval (`systemctl enable --now <unit>`); the
// request then keeps looking and completes once the unit is enabled.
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
    };
    // "com.quelmo.mac.dnsproxy" and "com.quelmo.mac.contentfilter" with their units and the
    // programs those run, systemd's unit folders, a look every two seconds while approval is
    // pending.
    static Layout defaultLayout();

    explicit SystemdExtensionManager(Layout layout = defaultLayout(), QObject* parent = nullptr);

    void submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks) override;

    enum class UnitState { Missing, Disabled, Enabled };
    UnitState unitState(const QString& unitName) const;
    // The unit's definition (the first folder that has it, masks aside); empty when there is none.
    QString unitFile(const QString& unitName) const;
    // The program of the first ExecStart= line of a unit file's text; empty when there is none.
    static QString execStartProgram(const QByteArray& unitText);

private:
    Layout m_layout;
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

    void submitActivation(const QString& identifier, QObject* context, ActivationCallbacks callbacks) override;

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
};

} // namespace quelmo
