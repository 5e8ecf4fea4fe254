#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Partners`.
void preparePartnersEngine(QQmlEngine& engine);

} // namespace quelmo
