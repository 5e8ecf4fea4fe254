#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Settings`.
void prepareSettingsEngine(QQmlEngine& engine);

} // namespace quelmo
