#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Dashboard`, and for the modules its screen is built
// from (Quelmo.Design, Quelmo.Alerts, Quelmo.Partners).
void prepareDashboardEngine(QQmlEngine& engine);

} // namespace quelmo
