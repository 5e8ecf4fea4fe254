#pragma once

class QQmlEngine;

namespace quelmo {

// Prepares a QML engine for `import Quelmo.Onboarding`.
void prepareOnboardingEngine(QQmlEngine& engine);

} // namespace quelmo
