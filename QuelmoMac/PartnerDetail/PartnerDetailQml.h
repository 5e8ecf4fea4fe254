#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.PartnerDetail`.
void preparePartnerDetailEngine(QQmlEngine& engine);

} // namespace quelmo
