#include "IsnsPdu.h"

#include <cstring>

namespace {

constexpr uint16_t Version = 1;
constexpr size_t AttributeHeaderSize = 8;

size_t padded(size_t length)
{
    return (length + 3) & ~size_t(3);
}

void put32(uint8_t* out, uint32_t value)
{
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}

}

IsnsPdu::IsnsPdu() : m_bytes(new uint8_t[Capacity]())
{
    put16(0, Version);
    setFunction(FunctionDevAttrReg);
    m_bytes[6] = FlagClient | FlagReplace | FlagLast | FlagFirst;
}

void IsnsPdu::setFlags(bool first, bool last, bool replace, uint16_t transactionId)
{
    m_bytes[6] = uint8_t(FlagClient | (first ? FlagFirst : 0) | (last ? FlagLast : 0) | (replace ? FlagReplace : 0));
    put16(8, transactionId);
}

void IsnsPdu::setFunction(uint16_t function)
{
    put16(2, function);
}

bool IsnsPdu::appendAttribute(uint32_t tag, const void* value, size_t length)
{
    size_t valueLength = padded(length);
    if (m_length + AttributeHeaderSize + valueLength > Capacity)
        return false;
    uint8_t* out = m_bytes.get() + m_length;
    put32(out, tag);
    put32(out + 4, uint32_t(valueLength));
    if (length)
        std::memcpy(out + AttributeHeaderSize, value, length);
    std::memset(out + AttributeHeaderSize + length, 0, valueLength - length);
    m_length += AttributeHeaderSize + valueLength;
    put16(4, uint16_t(m_length - HeaderSize));
    return true;
}

bool IsnsPdu::appendText(uint32_t tag, const char* text)
{
    return appendAttribute(tag, text, std::strlen(text));
}

bool IsnsPdu::appendNumber(uint32_t tag, uint32_t value)
{
    uint8_t bytes[4];
    put32(bytes, value);
    return appendAttribute(tag, bytes, sizeof bytes);
}

bool IsnsPdu::appendAddress(uint32_t tag, const IsnsAddress& address)
{
    uint8_t bytes[16] = {};
    if (address.kind == IsnsAddressKind::Ipv6) {
        std::memcpy(bytes, address.ipv6, sizeof bytes);
    } else {
        bytes[10] = 0xFF;
        bytes[11] = 0xFF;
        put32(bytes + 12, address.ipv4);
    }
    return appendAttribute(tag, bytes, sizeof bytes);
}

bool IsnsPdu::appendDelimiter()
{
    return appendAttribute(0, nullptr, 0);
}

void IsnsPdu::reset()
{
    m_length = HeaderSize;
    put16(4, 0);
}

uint16_t IsnsPdu::function() const
{
    return get16(2);
}

uint16_t IsnsPdu::payloadLength() const
{
    return get16(4);
}

int32_t IsnsPdu::status() const
{
    if (m_length < HeaderSize + 4)
        return -1;
    const uint8_t* in = m_bytes.get() + HeaderSize;
    return int32_t(uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | in[3]);
}

void IsnsPdu::setPayloadLength(size_t length)
{
    m_length = HeaderSize + length;
}

void IsnsPdu::put16(size_t offset, uint16_t value)
{
    m_bytes[offset] = uint8_t(value >> 8);
    m_bytes[offset + 1] = uint8_t(value);
}

uint16_t IsnsPdu::get16(size_t offset) const
{
    return uint16_t(m_bytes[offset] << 8 | m_bytes[offset + 1]);
}
