#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Blocklist`.
void prepareBlocklistEngine(QQmlEngine& engine);

} // namespace quelmo
