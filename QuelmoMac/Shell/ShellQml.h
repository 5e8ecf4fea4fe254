#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Shell`.
void prepareShellEngine(QQmlEngine& engine);

} // namespace quelmo
