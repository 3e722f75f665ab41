#include <gtest/gtest.h>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "Aes.h"
#include "ControlFrame.h"
#include "Md5.h"
#include "RandomSource.h"

namespace {

// Padding of one known byte, so a frame can be computed outside.
class FixedRandom : public RandomSource {
public:
    bool fill(void* buffer, size_t n) override
    {
        std::memset(buffer, 0xAB, n);
        return true;
    }
};

std::string hex(const std::string& bytes)
{
    std::string text;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        text += digits;
    }
    return text;
}

std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    pclose(pipe);
    return output;
}

// openssl's MD5 of the bytes, as hexadecimal text.
std::string opensslMd5(const TempFolder& folder, const std::string& bytes)
{
    std::string in = folder.write("md5.in", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    std::string out = run("openssl dgst -md5 -r '" + in + "'");
    return out.substr(0, 32);
}

// openssl's AES-128 of each block on its own (ECB, no padding).
std::string opensslAes(const TempFolder& folder, const std::string& key, const std::string& bytes)
{
    std::string in = folder.write("aes.in", std::vector<uint8_t>(bytes.begin(), bytes.end()));
    std::string out = folder.file("aes.out");
    run("openssl enc -aes-128-ecb -nopad -K " + hex(key) + " -in '" + in + "' -out '" + out + "'");
    std::ifstream file(out, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return hex(text.str());
}

std::string unhex(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(char(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Keyed {
    Keyed()
    {
        for (int i = 0; i < ControlBlockSize; ++i)
            challenge[i] = uint8_t(i);
        ControlCipher::sessionKey(challenge, String("serversecret"), key);
        cipher.setKey(key);
    }
    std::string keyBytes() const { return std::string(reinterpret_cast<const char*>(key), ControlBlockSize); }

    uint8_t challenge[ControlBlockSize];
    uint8_t key[ControlBlockSize];
    ControlCipher cipher;
};

ControlFrameReader::State readInPieces(ControlFrameReader& reader, const std::string& frame, size_t piece)
{
    size_t offset = 0;
    while (size_t wanted = reader.wanted()) {
        size_t n = std::min({wanted, piece, frame.size() - offset});
        if (n == 0)
            break;
        reader.take(reinterpret_cast<const uint8_t*>(frame.data() + offset), n);
        offset += n;
    }
    return reader.state();
}

}

TEST(ControlFrame, KeyAndFrameMatchOpenssl)
{
    TempFolder folder;
    Keyed keyed;
    std::string challenge(reinterpret_cast<const char*>(keyed.challenge), ControlBlockSize);
    EXPECT_EQ(hex(keyed.keyBytes()), opensslMd5(folder, challenge + "serversecret"));

    FixedRandom random;
    for (std::string payload : {std::string("200 Completed.\r"), std::string("200 Completed.\r\n"), std::string("")}) {
        std::string frame = keyed.cipher.seal(payload.data(), payload.size(), random);
        size_t padded = (payload.size() / 16 + 1) * 16;
        ASSERT_EQ(frame.size(), 16 + padded) << payload.size();
        std::string plain = payload + '\0' + std::string(padded - payload.size() - 1, char(0xAB));
        std::string digest = unhex(opensslMd5(folder, plain));
        std::string blocks = digest;
        for (size_t i = 0; i < padded; ++i)
            blocks.push_back(char(plain[i] ^ digest[i % 16]));
        EXPECT_EQ(hex(frame), opensslAes(folder, keyed.keyBytes(), blocks)) << payload.size();
    }
}

TEST(ControlFrame, ReaderTakesShortReadsAndRefusesBrokenFrames)
{
    Keyed keyed;
    FixedRandom random;
    std::string payload(40, 'x');
    std::string frame = keyed.cipher.seal(payload.data(), payload.size(), random);
    for (size_t piece : {size_t(1), size_t(7), size_t(16), size_t(100)}) {
        ControlFrameReader reader(keyed.cipher, 32768);
        EXPECT_EQ(readInPieces(reader, frame, piece), ControlFrameReader::State::Done) << piece;
        EXPECT_EQ(reader.payload(), payload);
    }
    // A flipped bit anywhere is caught: the digest differs, or the terminator is lost and the
    // reader waits for blocks that never complete the frame.
    for (size_t bit : {size_t(3), size_t(16 * 8 + 1), size_t(frame.size() * 8 - 1)}) {
        std::string broken = frame;
        broken[bit / 8] = char(broken[bit / 8] ^ (1 << (bit % 8)));
        ControlFrameReader reader(keyed.cipher, 32768);
        EXPECT_NE(readInPieces(reader, broken, 16), ControlFrameReader::State::Done) << bit;
    }
    // Payload blocks without a terminator end at the bound, whatever follows.
    AesContext aes;
    aesSetKey(aes, keyed.key, 128);
    uint8_t digest[16];
    std::memset(digest, 0x11, sizeof digest);
    std::string endless(16 * 10, '\0');
    auto* out = reinterpret_cast<uint8_t*>(endless.data());
    aesEncryptBlock(aes, digest, out);
    for (size_t offset = 16; offset < endless.size(); offset += 16) {
        uint8_t block[16];
        for (int i = 0; i < 16; ++i)
            block[i] = uint8_t('y' ^ digest[i]);
        aesEncryptBlock(aes, block, out + offset);
    }
    ControlFrameReader reader(keyed.cipher, 64);
    EXPECT_EQ(readInPieces(reader, endless, 16), ControlFrameReader::State::Corrupted);
    EXPECT_EQ(reader.wanted(), 0u);
}
