#include "BerWriter.h"

void BerWriter::integer(int64_t value)
{
    std::vector<uint8_t> contents;
    // Two's complement, big-endian, without the leading bytes that only repeat the sign.
    for (int shift = 56; shift >= 0; shift -= 8)
        contents.push_back(uint8_t(uint64_t(value) >> shift));
    size_t skip = 0;
    while (skip + 1 < contents.size() &&
           ((contents[skip] == 0x00 && !(contents[skip + 1] & 0x80)) ||
            (contents[skip] == 0xFF && (contents[skip + 1] & 0x80))))
        ++skip;
    header(Integer, contents.size() - skip);
    m_bytes.insert(m_bytes.end(), contents.begin() + long(skip), contents.end());
}

void BerWriter::octetString(const std::string& bytes)
{
    header(OctetString, bytes.size());
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

void BerWriter::objectId(std::initializer_list<uint32_t> arcs)
{
    std::vector<uint8_t> contents;
    auto arc = arcs.begin();
    uint32_t first = arcs.size() > 0 ? *arc++ : 0;
    uint32_t second = arcs.size() > 1 ? *arc++ : 0;
    std::vector<uint32_t> values{first * 40 + second};
    values.insert(values.end(), arc, arcs.end());
    for (uint32_t value : values) {
        uint8_t groups[5];
        int count = 0;
        do {
            groups[count++] = uint8_t(value & 0x7F);
            value >>= 7;
        } while (value);
        while (count--)
            contents.push_back(uint8_t(groups[count] | (count ? 0x80 : 0)));
    }
    header(ObjectId, contents.size());
    m_bytes.insert(m_bytes.end(), contents.begin(), contents.end());
}

void BerWriter::begin(uint8_t tag)
{
    m_bytes.push_back(tag);
    m_open.push_back(m_bytes.size());
}

void BerWriter::end()
{
    size_t start = m_open.back();
    m_open.pop_back();
    std::vector<uint8_t> length = lengthBytes(m_bytes.size() - start);
    m_bytes.insert(m_bytes.begin() + long(start), length.begin(), length.end());
}

void BerWriter::header(uint8_t tag, size_t length)
{
    m_bytes.push_back(tag);
    std::vector<uint8_t> bytes = lengthBytes(length);
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> BerWriter::lengthBytes(size_t length)
{
    if (length < 0x80)
        return {uint8_t(length)};
    std::vector<uint8_t> bytes;
    for (size_t rest = length; rest; rest >>= 8)
        bytes.insert(bytes.begin(), uint8_t(rest & 0xFF));
    bytes.insert(bytes.begin(), uint8_t(0x80 | bytes.size()));
    return bytes;
}
