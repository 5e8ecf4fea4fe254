#include "AppTypes.h"

#include <UserDefaults.h>

namespace quelmo {

namespace {

const QString kHasSeenIntro = QStringLiteral("hasSeenIntro");
const QString kMacAppearance = QStringLiteral("macAppearance");

QVariantMap navEntry(MacNavItem item)
{
    return {{QStringLiteral("title"), navItemTitle(item)}, {QStringLiteral("symbol"), navItemSymbol(item)}};
}

} // namespace

void SetupGate::set(bool& field, bool value)
{
    if (field == value)
        return;
    const State before = state();
    field = value;
    emit inputsChanged();
    if (state() != before)
        emit stateChanged();
}

QVariantList MacNav::mainItems() const
{
    return {navEntry(MacNavItem::Home), navEntry(MacNavItem::Blocklist), navEntry(MacNavItem::Partners),
            navEntry(MacNavItem::Filters)};
}

QVariantList MacNav::bottomItems() const
{
    return {navEntry(MacNavItem::Settings)};
}

UserPreferences::UserPreferences(UserDefaults& defaults, QObject* parent) : QObject(parent), m_defaults(defaults)
{
    connect(&m_defaults, &UserDefaults::valueChanged, this, [this](const QString& key) {
        if (key == kHasSeenIntro)
            emit hasSeenIntroChanged();
        else if (key == kMacAppearance)
            emit macAppearanceChanged();
    });
}

bool UserPreferences::hasSeenIntro() const
{
    return m_defaults.boolean(kHasSeenIntro, false);
}

void UserPreferences::setHasSeenIntro(bool value)
{
    m_defaults.setValue(kHasSeenIntro, value);
}

QString UserPreferences::macAppearance() const
{
    return m_defaults.string(kMacAppearance, appearanceModeRawValue(AppearanceMode::System));
}

void UserPreferences::setMacAppearance(const QString& value)
{
    m_defaults.setValue(kMacAppearance, value);
}

QStringList UserPreferences::appearanceModes() const
{
    return {appearanceModeRawValue(AppearanceMode::System), appearanceModeRawValue(AppearanceMode::Light),
            appearanceModeRawValue(AppearanceMode::Dark)};
}

} // namespace quelmo
