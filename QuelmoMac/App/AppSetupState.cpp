#include "AppSetupState.h"

#include <QHostAddress>
#include <QUrl>

#include <array>

namespace quelmo {

AppSetupState setupState(const SetupGateInputs& inputs)
{
    if (!inputs.hasSeenIntro)
        return AppSetupState::Intro;
    if (!inputs.isAuthenticated)
        return AppSetupState::SignIn;
    if (!inputs.extensionsActivated)
        return AppSetupState::InstallExtension;
    if (!inputs.proxyEnabled || !inputs.contentFilterEnabled || !inputs.hasClientId)
        return AppSetupState::SetupDNS;
    return AppSetupState::Ready;
}

namespace {

struct NavItemInfo {
    MacNavItem item;
    const char* title;
    const char* symbol;
};

constexpr std::array<NavItemInfo, 5> kNavItems{{
    {MacNavItem::Home, "Home", "house"},
    {MacNavItem::Blocklist, "Blocklist", "shield.slash"},
    {MacNavItem::Partners, "Partners", "person.2"},
    {MacNavItem::Filters, "Filters", "line.3.horizontal.decrease"},
    {MacNavItem::Settings, "Settings", "gearshape"},
}};

constexpr std::array<std::pair<AppearanceMode, const char*>, 3> kAppearanceModes{{
    {AppearanceMode::System, "system"},
    {AppearanceMode::Light, "light"},
    {AppearanceMode::Dark, "dark"},
}};

} // namespace

QString navItemTitle(MacNavItem item)
{
    return QString::fromLatin1(kNavItems[static_cast<size_t>(item)].title);
}

QString navItemSymbol(MacNavItem item)
{
    return QString::fromLatin1(kNavItems[static_cast<size_t>(item)].symbol);
}

std::optional<MacNavItem> navItemFromTitle(const QString& title)
{
    for (const auto& info : kNavItems)
        if (title == QLatin1String(info.title))
            return info.item;
    return std::nullopt;
}

QString appearanceModeRawValue(AppearanceMode mode)
{
    return QString::fromLatin1(kAppearanceModes[static_cast<size_t>(mode)].second);
}

std::optional<AppearanceMode> appearanceModeFromRawValue(const QString& text)
{
    for (const auto& [mode, raw] : kAppearanceModes)
        if (text == QLatin1String(raw))
            return mode;
    return std::nullopt;
}

bool prefersDark(const QString& storedMode, bool systemIsDark)
{
    switch (appearanceModeFromRawValue(storedMode).value_or(AppearanceMode::System)) {
    case AppearanceMode::Light:
        return false;
    case AppearanceMode::Dark:
        return true;
    case AppearanceMode::System:
        break;
    }
    return systemIsDark;
}

QString wordmarkFor(const QString& webURL)
{
    const QString host = QUrl(webURL).host();
    const bool local = host.isEmpty() || host == QLatin1String("localhost")
        || host.endsWith(QLatin1String(".localhost")) || !QHostAddress(host).isNull();
    return local ? QStringLiteral("quelmo") : host;
}

} // namespace quelmo
