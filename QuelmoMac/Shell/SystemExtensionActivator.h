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
// process; every launch starts at `Idle`.
class SystemExtensionActivator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString failureMessage READ failureMessage NOTIFY stateChanged)
    Q_PROPERTY(bool isActivated READ isActivated NOTIFY stateChanged)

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
    ActivationState activationState() const { return m_state; }
    bool isActivated() const { return m_state.state == State::Activated; }

    // Submits activation requests for both daemons and returns at once; `state` reports the
    // outcome. A new call starts a new round: answers to an earlier round's requests are
    // ignored, so they can neither complete nor fail this one.
    Q_INVOKABLE void activateExtensions();

signals:
    void stateChanged();

private:
    void submit(const QString& identifier, quint64 round);
    void needsApproval(quint64 round, const QString& identifier);
    void finished(quint64 round, const QString& identifier, int result);
    void failed(quint64 round, const QString& identifier, const QString& domain, qint64 code,
                const QString& description);
    bool isCurrent(quint64 round, const QString& identifier) const;
    void setState(ActivationState state);

    ExtensionManager& m_manager;
    Logger m_log{QStringLiteral("com.quelmo.mac"), QStringLiteral("sysext")};
    ActivationState m_state;
    quint64 m_round = 0;
    qint64 m_pendingActivations = 0;
    bool m_roundFailed = false;
};

} // namespace quelmo
