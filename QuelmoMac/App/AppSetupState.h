#pragma once

#include <QString>

#include <optional>

namespace quelmo {

// The stage of setup the main window shows; derived from live state at every evaluation and
// never stored.
enum class AppSetupState { Intro, SignIn, InstallExtension, SetupDNS, Ready };

struct SetupGateInputs {
    bool hasSeenIntro = false;
    bool isAuthenticated = false;
    bool extensionsActivated = false;
    bool proxyEnabled = false;
    bool contentFilterEnabled = false;
    // This machine holds its (non-empty) resolver client id: without it the DNS proxy cannot
    // serve, however its configuration is switched.
    bool hasClientId = false;
};

// The first rule that holds, in order: intro not seen, no session, extensions not activated,
// DNS proxy off, content filter off or no resolver client id; else ready.
AppSetupState setupState(const SetupGateInputs& inputs);

// The sidebar's destinations; the title is the raw value.
enum class MacNavItem { Home, Blocklist, Partners, Filters, Settings };
QString navItemTitle(MacNavItem item);
QString navItemSymbol(MacNavItem item);
std::optional<MacNavItem> navItemFromTitle(const QString& title);

// The "macAppearance" preference.
enum class AppearanceMode { System, Light, Dark };
QString appearanceModeRawValue(AppearanceMode mode);
// Exact, case-sensitive match of a raw value; anything else gives none.
std::optional<AppearanceMode> appearanceModeFromRawValue(const QString& text);
// Dark or light for a stored preference: "light" and "dark" decide, anything else follows the
// desktop.
bool prefersDark(const QString& storedMode, bool systemIsDark);

// The sign-in screen's wordmark: the web site's host name, or the product name "quelmo" where the
// host names no site (empty, "localhost" or a subdomain of it, an IP address; a local stand-in).
QString wordmarkFor(const QString& webURL);

} // namespace quelmo
