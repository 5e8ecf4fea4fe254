#pragma once

#include <type_traits>
#include <utility>

namespace quelmo {

// Stores `value` in `member` of `object` and emits `changed`, unless the value stays the same:
// the setter of a published property.
template <typename Object, typename T>
void publish(Object* object, T& member, std::type_identity_t<T> value, void (Object::*changed)())
{
    if (member == value)
        return;
    member = std::move(value);
    emit (object->*changed)();
}

} // namespace quelmo
