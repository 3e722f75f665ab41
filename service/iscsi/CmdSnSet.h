#pragma once
#include <bitset>
#include <cstdint>

// CmdSNs within one command window, looked up by their place in it: the window never spans
// more than Span numbers, so each number of it has a bit of its own.
class CmdSnSet {
public:
    static constexpr uint32_t Span = 512;

    void clear() { m_bits.reset(); }
    void insert(uint32_t cmdSn) { m_bits.set(cmdSn % Span); }
    bool contains(uint32_t cmdSn) const { return m_bits.test(cmdSn % Span); }
    size_t count() const { return m_bits.count(); }
    // Whether it was there.
    bool take(uint32_t cmdSn)
    {
        bool held = contains(cmdSn);
        m_bits.reset(cmdSn % Span);
        return held;
    }

private:
    std::bitset<Span> m_bits;
};
