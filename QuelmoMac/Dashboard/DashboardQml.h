#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Dashboard`.
void prepareDashboardEngine(QQmlEngine& engine);

} // namespace quelmo
