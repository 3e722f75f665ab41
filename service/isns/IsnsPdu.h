#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "IsnsAddress.h"

// One iSNSP message (RFC 4171): the 12-byte big-endian header and its tag-length-value
// attributes, in a buffer of fixed size that no append grows past.
class IsnsPdu {
public:
    static constexpr size_t Capacity = 16384;
    static constexpr size_t HeaderSize = 12;

    static constexpr uint16_t FunctionDevAttrReg = 0x0001;
    static constexpr uint16_t FunctionDevDereg = 0x0004;
    static constexpr uint16_t ResponseBit = 0x8000;

    // The flags byte (the high byte of the header's 16-bit flags).
    static constexpr uint8_t FlagClient = 0x80;
    static constexpr uint8_t FlagAuthentication = 0x20;
    static constexpr uint8_t FlagReplace = 0x10;
    static constexpr uint8_t FlagLast = 0x08;
    static constexpr uint8_t FlagFirst = 0x04;

    IsnsPdu();

    void setFlags(bool first, bool last, bool replace, uint16_t transactionId);
    void setFunction(uint16_t function);
    // False, and nothing appended, when the attribute would not fit.
    bool appendAttribute(uint32_t tag, const void* value, size_t length);
    bool appendText(uint32_t tag, const char* text);
    bool appendNumber(uint32_t tag, uint32_t value);
    bool appendAddress(uint32_t tag, const IsnsAddress& address);
    bool appendDelimiter();
    // Back to the bare header, as a response is received into it.
    void reset();

    uint16_t function() const;
    uint8_t flags() const { return m_bytes[6]; }
    uint16_t payloadLength() const;
    bool isResponse() const { return function() & ResponseBit; }
    // The response's status, or -1 when it is too short to hold one.
    int32_t status() const;

    uint8_t* data() { return m_bytes.get(); }
    const uint8_t* data() const { return m_bytes.get(); }
    size_t length() const { return m_length; }
    // Takes a received payload of this many bytes after the header.
    void setPayloadLength(size_t length);

private:
    void put16(size_t offset, uint16_t value);
    uint16_t get16(size_t offset) const;

    std::unique_ptr<uint8_t[]> m_bytes;
    size_t m_length = HeaderSize;
};
