#pragma once

#include <Logger.h>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace quelmo {

class ExtensionManager;

// Activates the two daemons (DNS proxy and content filter) through the extension manager and
// publishes one combined state for the installation step and the setup gate. One instance per
// process; every launch starts at `Idle`. Both daemons must activate: a failure of either one is
// the step's failure (a machine without its content filter is not protected).
class SystemExtensionActivator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    // The technical message (logged); `failureText` says the same for a person.
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY stateChanged)
    Q_PROPERTY(QString failureText READ failureText NOTIFY stateChanged)
    Q_PROPERTY(bool isActivated READ isActivated NOTIFY stateChanged)
    // While the administrator's approval is being asked for; and why the last request for it failed.
    Q_PROPERTY(bool isApproving READ isApproving NOTIFY approvalChanged)
    Q_PROPERTY(QString approvalError READ approvalError NOTIFY approvalChanged)

public:
    enum class State { Idle, Activating, NeedsApproval, Activated, Failed };
    Q_ENUM(State)

    // The state with its failure message; two values are equal when case and message are.
    struct ActivationState {
        State state = State::Idle;
        QString message;
        friend bool operator==(const ActivationState&, const ActivationState&) = default;
    };

    static constexpr const char* dnsProxyIdentifier = "com.quelmo.mac.dnsproxy";
    static constexpr const char* contentFilterIdentifier = "com.quelmo.mac.contentfilter";

    explicit SystemExtensionActivator(ExtensionManager& manager, QObject* parent = nullptr);

    // The process's activator over the system's extension manager, created on first use.
    static SystemExtensionActivator& shared();
    static SystemExtensionActivator* create(QQmlEngine*, QJSEngine*);

    State state() const { return m_state.state; }
    QString failureMessage() const { return m_state.message; }
    QString failureText() const { return m_failureText; }
    ActivationState activationState() const { return m_state; }
    bool isActivated() const { return m_state.state == State::Activated; }
    bool isApproving() const { return m_approving; }
    QString approvalError() const { return m_approvalError; }

    // Submits activation requests for both daemons and returns at once; `state` reports the
    // outcome. A new call starts a new round: answers to an earlier round's requests are
    // ignored, so they can neither complete nor fail this one.
    Q_INVOKABLE void activateExtensions();
    // While approval is needed: asks the administrator to approve (switch on) the daemons that
    // need it, then submits the activations again to check. Otherwise the same as
    // `activateExtensions`.
    Q_INVOKABLE void approveExtensions();

    // What a person is told of one daemon's activation error.
    static QString failureTextFor(const QString& identifier, const QString& domain, qint64 code,
                                  const QString& description);

signals:
    void stateChanged();
    void approvalChanged();

private:
    void submit(const QString& identifier, quint64 round);
    void needsApproval(quint64 round, const QString& identifier);
    void finished(quint64 round, const QString& identifier, int result);
    void failed(quint64 round, const QString& identifier, const QString& domain, qint64 code,
                const QString& description);
    bool isCurrent(quint64 round, const QString& identifier) const;
    void setState(ActivationState state, QString failureText = {});
    void setApproval(bool approving, QString error);

    ExtensionManager& m_manager;
    Logger m_log{QStringLiteral("com.quelmo.mac"), QStringLiteral("sysext")};
    ActivationState m_state;
    QString m_failureText;
    quint64 m_round = 0;
    qint64 m_pendingActivations = 0;
    bool m_roundFailed = false;
    QStringList m_needsApproval;  // of this round
    QStringList m_failureTexts;   // of this round, one per failed daemon
    bool m_approving = false;
    QString m_approvalError;
};

} // namespace quelmo
