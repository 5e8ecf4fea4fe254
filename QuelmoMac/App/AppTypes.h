#pragma once

#include "AppSetupState.h"

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace quelmo {

class UserDefaults;

// The setup gate for the main window: the views bind the live state in, `state` says which
// stage to show.
class SetupGate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hasSeenIntro READ hasSeenIntro WRITE setHasSeenIntro NOTIFY inputsChanged)
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated WRITE setAuthenticated NOTIFY inputsChanged)
    Q_PROPERTY(bool extensionsActivated READ extensionsActivated WRITE setExtensionsActivated NOTIFY inputsChanged)
    Q_PROPERTY(bool proxyEnabled READ proxyEnabled WRITE setProxyEnabled NOTIFY inputsChanged)
    Q_PROPERTY(bool contentFilterEnabled READ contentFilterEnabled WRITE setContentFilterEnabled NOTIFY inputsChanged)
    Q_PROPERTY(bool hasClientId READ hasClientId WRITE setHasClientId NOTIFY inputsChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)

public:
    enum class State {
        Intro = int(AppSetupState::Intro),
        SignIn = int(AppSetupState::SignIn),
        InstallExtension = int(AppSetupState::InstallExtension),
        SetupDNS = int(AppSetupState::SetupDNS),
        Ready = int(AppSetupState::Ready),
    };
    Q_ENUM(State)

    explicit SetupGate(QObject* parent = nullptr) : QObject(parent) {}

    State state() const { return State(int(setupState(m_inputs))); }

    bool hasSeenIntro() const { return m_inputs.hasSeenIntro; }
    bool isAuthenticated() const { return m_inputs.isAuthenticated; }
    bool extensionsActivated() const { return m_inputs.extensionsActivated; }
    bool proxyEnabled() const { return m_inputs.proxyEnabled; }
    bool contentFilterEnabled() const { return m_inputs.contentFilterEnabled; }
    bool hasClientId() const { return m_inputs.hasClientId; }

    void setHasSeenIntro(bool value) { set(m_inputs.hasSeenIntro, value); }
    void setAuthenticated(bool value) { set(m_inputs.isAuthenticated, value); }
    void setExtensionsActivated(bool value) { set(m_inputs.extensionsActivated, value); }
    void setProxyEnabled(bool value) { set(m_inputs.proxyEnabled, value); }
    void setContentFilterEnabled(bool value) { set(m_inputs.contentFilterEnabled, value); }
    void setHasClientId(bool value) { set(m_inputs.hasClientId, value); }

signals:
    void inputsChanged();
    void stateChanged();

private:
    void set(bool& field, bool value);

    SetupGateInputs m_inputs;
};

// The sidebar's destinations for the views: titles and symbols, in sidebar order.
class MacNav : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // [{title, symbol}] of the main list, then of the bottom list.
    Q_PROPERTY(QVariantList mainItems READ mainItems CONSTANT)
    Q_PROPERTY(QVariantList bottomItems READ bottomItems CONSTANT)
public:
    explicit MacNav(QObject* parent = nullptr) : QObject(parent) {}
    QVariantList mainItems() const;
    QVariantList bottomItems() const;
    // True only for an exact title of a destination.
    Q_INVOKABLE bool isNavItem(const QString& title) const { return navItemFromTitle(title).has_value(); }
};

// The two preferences of the application, "hasSeenIntro" and "macAppearance", bound to the
// standard user defaults so every view follows a change made anywhere.
class UserPreferences : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The application hands its preferences to the views")
    Q_PROPERTY(bool hasSeenIntro READ hasSeenIntro WRITE setHasSeenIntro NOTIFY hasSeenIntroChanged)
    Q_PROPERTY(QString macAppearance READ macAppearance WRITE setMacAppearance NOTIFY macAppearanceChanged)
    // The raw values of the appearance choices, in order.
    Q_PROPERTY(QStringList appearanceModes READ appearanceModes CONSTANT)

public:
    explicit UserPreferences(UserDefaults& defaults, QObject* parent = nullptr);

    bool hasSeenIntro() const;
    void setHasSeenIntro(bool value);
    // The stored text, "system" when none is stored.
    QString macAppearance() const;
    void setMacAppearance(const QString& value);
    QStringList appearanceModes() const;

signals:
    void hasSeenIntroChanged();
    void macAppearanceChanged();

private:
    UserDefaults& m_defaults;
};

} // namespace quelmo
