#pragma once

#include <QString>

class QQmlEngine;

namespace quelmo {

// Registers the two serif display faces bundled with the application ("InstrumentSerif-Regular"
// and "InstrumentSerif-Italic"). Safe to call more than once; returns false when a file is missing.
bool registerDisplayFonts();

// The family of the display faces, or a serif system family when they could not be registered.
QString displayFontFamily();

// Prepares a QML engine for `import Quelmo.Design`: the module's import path, the fonts, and
// Return pressing the focused button in every window (ScreenKeys::pressFocusedButtonsOnReturn),
// and the following of where the keyboard's focus comes from (KeyboardFocus::follow).
void prepareDesignEngine(QQmlEngine& engine);

} // namespace quelmo
