#pragma once

// Field-by-field hashing for records whose hash must agree with their equality.

#include <QHashFunctions>

#include <cstddef>
#include <optional>

namespace quelmo::hashing {

inline size_t combine(size_t seed, size_t value)
{
    return seed ^ (value + size_t(0x9e3779b97f4a7c15ULL) + (seed << 6) + (seed >> 2));
}

template <typename T>
size_t of(const T& value)
{
    return qHash(value, 0);
}

inline size_t of(bool value)
{
    return value ? 1 : 2;
}

// None and a present value hash apart, so an absent name never collides with an empty one.
template <typename T>
size_t of(const std::optional<T>& value)
{
    return value ? combine(1, of(*value)) : 0;
}

template <typename... Ts>
size_t fields(size_t seed, const Ts&... values)
{
    ((seed = combine(seed, of(values))), ...);
    return seed;
}

} // namespace quelmo::hashing
