#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "Aes.h"
#include "String.h"

class RandomSource;

constexpr int ControlBlockSize = 16;

// The encrypted mode's framing: a digest block, then the payload, one NUL and random padding up
// to whole blocks, each XORed with the digest; every block is AES-128 encrypted on its own.
class ControlCipher {
public:
    // MD5 of the challenge followed by the server secret.
    static void sessionKey(const uint8_t challenge[ControlBlockSize], const String& secret,
                           uint8_t key[ControlBlockSize]);

    void setKey(const uint8_t key[ControlBlockSize]);
    // The frame of one payload, which holds no NUL.
    std::string seal(const char* payload, size_t length, RandomSource& random) const;
    void decrypt(const uint8_t in[ControlBlockSize], uint8_t out[ControlBlockSize]) const;

private:
    AesContext m_aes{};
};

// Reads one frame from a stream in whatever pieces it arrives, decrypting whole blocks only.
class ControlFrameReader {
public:
    enum class State { Reading, Done, Corrupted };

    // A frame whose payload blocks pass `maxPayload` bytes without a NUL is corrupted.
    ControlFrameReader(const ControlCipher& cipher, size_t maxPayload);

    // Bytes to read next without reading past the frame: 0 once it is done or corrupted.
    size_t wanted() const;
    void take(const uint8_t* bytes, size_t length);
    State state() const { return m_state; }
    const std::string& payload() const { return m_payload; }

private:
    void openBlock();
    void finish(size_t payloadLength);

    const ControlCipher& m_cipher;
    size_t m_maxPayload;
    State m_state = State::Reading;
    uint8_t m_block[ControlBlockSize] = {};
    size_t m_blockFill = 0;
    bool m_haveDigest = false;
    uint8_t m_digest[ControlBlockSize] = {};
    // The decrypted payload blocks so far.
    std::string m_plain;
    std::string m_payload;
};

// Equal bytes, compared in a time that does not depend on where they differ.
bool sameBytes(const void* a, const void* b, size_t length);
