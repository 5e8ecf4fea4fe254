#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.App` and the screens it shows.
void prepareAppEngine(QQmlEngine& engine);

} // namespace quelmo
