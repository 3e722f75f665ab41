#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Basic Encoding Rules, as far as an SNMP message needs them: definite lengths, the short form
// below 128 bytes and the long form above.
class BerWriter {
public:
    static constexpr uint8_t Integer = 0x02;
    static constexpr uint8_t OctetString = 0x04;
    static constexpr uint8_t ObjectId = 0x06;
    static constexpr uint8_t Sequence = 0x30;

    void integer(int64_t value);
    void octetString(const std::string& bytes);
    void objectId(std::initializer_list<uint32_t> arcs);
    // A constructed value with this tag holds everything written until its end().
    void begin(uint8_t tag);
    void end();

    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    void header(uint8_t tag, size_t length);
    static std::vector<uint8_t> lengthBytes(size_t length);

    std::vector<uint8_t> m_bytes;
    // Where the contents of each open constructed value start.
    std::vector<size_t> m_open;
};
