#include "ControlFrame.h"

#include <cstring>

#include "Md5.h"
#include "RandomSource.h"

namespace {

void md5Of(const void* bytes, size_t length, uint8_t digest[Md5DigestSize])
{
    Md5Context context;
    md5Init(context);
    md5Update(context, bytes, length);
    md5Final(digest, context);
}

}

bool sameBytes(const void* a, const void* b, size_t length)
{
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    uint8_t difference = 0;
    for (size_t i = 0; i < length; ++i)
        difference |= uint8_t(x[i] ^ y[i]);
    return difference == 0;
}

void ControlCipher::sessionKey(const uint8_t challenge[ControlBlockSize], const String& secret,
                               uint8_t key[ControlBlockSize])
{
    Md5Context context;
    md5Init(context);
    md5Update(context, challenge, ControlBlockSize);
    md5Update(context, secret.data(), size_t(secret.length()));
    md5Final(key, context);
}

void ControlCipher::setKey(const uint8_t key[ControlBlockSize])
{
    aesSetKey(m_aes, key, 128);
}

void ControlCipher::decrypt(const uint8_t in[ControlBlockSize], uint8_t out[ControlBlockSize]) const
{
    aesDecryptBlock(m_aes, in, out);
}

std::string ControlCipher::seal(const char* payload, size_t length, RandomSource& random) const
{
    size_t padded = (length / ControlBlockSize + 1) * ControlBlockSize;
    std::string plain(padded, '\0');
    std::memcpy(plain.data(), payload, length);
    random.fill(plain.data() + length + 1, padded - length - 1);
    uint8_t digest[Md5DigestSize];
    md5Of(plain.data(), padded, digest);

    std::string frame(ControlBlockSize + padded, '\0');
    auto* out = reinterpret_cast<uint8_t*>(frame.data());
    aesEncryptBlock(m_aes, digest, out);
    for (size_t offset = 0; offset < padded; offset += ControlBlockSize) {
        uint8_t block[ControlBlockSize];
        for (int i = 0; i < ControlBlockSize; ++i)
            block[i] = uint8_t(plain[offset + size_t(i)] ^ digest[i]);
        aesEncryptBlock(m_aes, block, out + ControlBlockSize + offset);
    }
    return frame;
}

ControlFrameReader::ControlFrameReader(const ControlCipher& cipher, size_t maxPayload)
    : m_cipher(cipher), m_maxPayload(maxPayload)
{
}

size_t ControlFrameReader::wanted() const
{
    if (m_state != State::Reading)
        return 0;
    // The digest block and the first payload block are read as one.
    size_t whole = m_haveDigest ? ControlBlockSize : 2 * ControlBlockSize;
    return whole - m_blockFill;
}

void ControlFrameReader::take(const uint8_t* bytes, size_t length)
{
    while (length > 0 && m_state == State::Reading) {
        size_t n = ControlBlockSize - m_blockFill;
        if (n > length)
            n = length;
        std::memcpy(m_block + m_blockFill, bytes, n);
        m_blockFill += n;
        bytes += n;
        length -= n;
        if (m_blockFill == ControlBlockSize)
            openBlock();
    }
}

void ControlFrameReader::openBlock()
{
    m_blockFill = 0;
    if (!m_haveDigest) {
        m_cipher.decrypt(m_block, m_digest);
        m_haveDigest = true;
        return;
    }
    uint8_t plain[ControlBlockSize];
    m_cipher.decrypt(m_block, plain);
    for (int i = 0; i < ControlBlockSize; ++i)
        plain[i] ^= m_digest[i];
    m_plain.append(reinterpret_cast<const char*>(plain), ControlBlockSize);
    size_t end = m_plain.find('\0', m_plain.size() - ControlBlockSize);
    if (end != std::string::npos) {
        finish(end);
        return;
    }
    if (m_plain.size() >= m_maxPayload)
        m_state = State::Corrupted;
}

void ControlFrameReader::finish(size_t payloadLength)
{
    uint8_t digest[Md5DigestSize];
    md5Of(m_plain.data(), m_plain.size(), digest);
    if (!sameBytes(digest, m_digest, Md5DigestSize)) {
        m_state = State::Corrupted;
        return;
    }
    m_payload.assign(m_plain, 0, payloadLength);
    m_state = State::Done;
}
