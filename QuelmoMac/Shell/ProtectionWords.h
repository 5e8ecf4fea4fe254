#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace quelmo {

// The words every screen states protection in, from the DNS proxy manager's `protectionStatus`
// and `notRunningReason`: the sidebar, Home, Settings, this computer's device row and the tray
// all say the same thing for the same state.
class ProtectionWords : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit ProtectionWords(QObject* parent = nullptr) : QObject(parent) {}

    // "Protected", "Starting..." or "Unprotected" (switched off or not running alike).
    static QString textFor(const QString& protectionStatus);
    // Why the machine is not protected, as a sentence of its own; empty while it is protected
    // or starting.
    static QString reasonFor(const QString& protectionStatus, const QString& notRunningReason);
    // The Theme colour the status is drawn in: "accent" protected, "textTertiary" starting,
    // "danger" otherwise (`Theme[ProtectionWords.colorRole(status)]`).
    static QString colorRoleFor(const QString& protectionStatus);

    Q_INVOKABLE QString statusText(const QString& protectionStatus) const { return textFor(protectionStatus); }
    Q_INVOKABLE QString reason(const QString& protectionStatus, const QString& notRunningReason) const
    {
        return reasonFor(protectionStatus, notRunningReason);
    }
    Q_INVOKABLE QString colorRole(const QString& protectionStatus) const { return colorRoleFor(protectionStatus); }
};

} // namespace quelmo
