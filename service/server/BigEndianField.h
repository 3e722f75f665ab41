#pragma once
#include <cstdint>

// An unaligned big-endian field of N bytes inside a wire header, read and written as T.
template <typename T, unsigned N> struct BigEndianField {
    uint8_t bytes[N];

    constexpr T get() const
    {
        T value = 0;
        for (unsigned i = 0; i < N; ++i)
            value = static_cast<T>(value << 8 | bytes[i]);
        return value;
    }
    constexpr operator T() const { return get(); }
    constexpr BigEndianField& operator=(T value)
    {
        for (unsigned i = N; i-- > 0; value = static_cast<T>(value >> 8))
            bytes[i] = static_cast<uint8_t>(value);
        return *this;
    }
};

using Be16 = BigEndianField<uint16_t, 2>;
using Be24 = BigEndianField<uint32_t, 3>;
using Be32 = BigEndianField<uint32_t, 4>;
