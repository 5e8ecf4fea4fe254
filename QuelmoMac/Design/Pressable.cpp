#include "Pressable.h"

namespace quelmo {

Pressable::Pressable(QQuickItem* parent) : QQuickAbstractButton(parent) {}

void Pressable::nextCheckState()
{
    // The owner stores the new state and `checked` follows it; a refused press changes nothing.
}

} // namespace quelmo
