#pragma once
#include <cstdint>
#include <utility>

// An unaligned big-endian field of N bytes inside a wire header, read and written as T. The byte
// shifts are spelled out for each byte, so the compiler merges them into one load or store.
template <typename T, unsigned N> struct BigEndianField {
    uint8_t bytes[N];

    constexpr T get() const
    {
        return [this]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
            return static_cast<T>(((T(bytes[I]) << 8 * (N - 1 - I)) | ...));
        }(std::make_integer_sequence<unsigned, N>{});
    }
    constexpr operator T() const { return get(); }
    constexpr BigEndianField& operator=(T value)
    {
        [&]<unsigned... I>(std::integer_sequence<unsigned, I...>) {
            ((bytes[I] = static_cast<uint8_t>(value >> 8 * (N - 1 - I))), ...);
        }(std::make_integer_sequence<unsigned, N>{});
        return *this;
    }
};

using Be16 = BigEndianField<uint16_t, 2>;
using Be24 = BigEndianField<uint32_t, 3>;
using Be32 = BigEndianField<uint32_t, 4>;
