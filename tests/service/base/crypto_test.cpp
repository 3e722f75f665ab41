#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Aes.h"
#include "Md5.h"
#include "RandomSource.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const uint8_t* bytes, size_t n)
{
    std::string hex;
    char digits[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        hex += digits;
    }
    return hex;
}

std::string md5Hex(const Bytes& data, size_t split)
{
    Md5Context context;
    md5Init(context);
    md5Update(context, data.data(), split);
    md5Update(context, data.data() + split, data.size() - split);
    uint8_t digest[Md5DigestSize];
    md5Final(digest, context);
    return toHex(digest, sizeof digest);
}

Bytes aesEncrypt(const Bytes& key, const Bytes& plain)
{
    AesContext context;
    EXPECT_EQ(aesSetKey(context, key.data(), int(key.size() * 8)), 0);
    Bytes cipher(plain.size());
    for (size_t i = 0; i < plain.size(); i += AesBlockSize)
        aesEncryptBlock(context, plain.data() + i, cipher.data() + i);
    return cipher;
}

std::string runCommand(const std::string& command)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string output;
    char block[256];
    for (size_t got; (got = std::fread(block, 1, sizeof block, pipe)) > 0;)
        output.append(block, got);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

class OpenSsl : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(std::system("command -v openssl >/dev/null"), 0) << "openssl is missing: run tools/setup";
    }

    std::string writeInput(const Bytes& data)
    {
        std::string path = testing::TempDir() + "crypto_input." + std::to_string(getpid());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        return path;
    }

    std::mt19937 random{20261218};

    Bytes randomBytes(size_t n)
    {
        Bytes bytes(n);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        return bytes;
    }
};

}

TEST(Md5, GivesTheDigestsOfRfc1321)
{
    struct Case { const char* text; const char* digest; };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) {
        Bytes data(c.text, c.text + std::strlen(c.text));
        for (size_t split = 0; split <= data.size(); ++split)
            ASSERT_EQ(md5Hex(data, split), c.digest) << '"' << c.text << "\" split at " << split;
    }
}

TEST_F(OpenSsl, Md5AgreesOnRandomInputs)
{
    for (size_t length : {1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4099}) {
        Bytes data = randomBytes(length);
        std::string path = writeInput(data);
        std::string expected = runCommand("openssl dgst -md5 -r " + path).substr(0, 32);
        EXPECT_EQ(md5Hex(data, length / 3), expected) << "length " << length;
        std::remove(path.c_str());
    }
}

TEST(Aes, GivesTheCiphertextsOfFips197)
{
    struct Case { const char* key; const char* plain; const char* cipher; };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const Case& c : cases) {
        Bytes key = fromHex(c.key);
        AesContext context;
        ASSERT_EQ(aesSetKey(context, key.data(), int(key.size() * 8)), 0) << c.key;
        EXPECT_EQ(context.rounds, int(key.size() / 4 + 6));
        Bytes block = fromHex(c.plain);
        aesEncryptBlock(context, block.data(), block.data());
        EXPECT_EQ(toHex(block.data(), block.size()), c.cipher) << c.key;
        aesDecryptBlock(context, block.data(), block.data());
        EXPECT_EQ(toHex(block.data(), block.size()), c.plain) << c.key;
    }
}

TEST(Aes, RefusesOtherKeyLengths)
{
    const uint8_t key[64] = {};
    for (int bits : {0, 64, 127, 129, 160, 255, 257, 512}) {
        AesContext context;
        EXPECT_EQ(aesSetKey(context, key, bits), 1) << bits;
        EXPECT_EQ(context.rounds, 0) << bits;
    }
}

TEST_F(OpenSsl, AesAgreesOnRandomInputs)
{
    for (int bits : {128, 192, 256}) {
        for (int round = 0; round < 4; ++round) {
            Bytes key = randomBytes(size_t(bits / 8));
            Bytes plain = randomBytes(AesBlockSize * 5);
            std::string path = writeInput(plain);
            std::string expected = runCommand("openssl enc -aes-" + std::to_string(bits) + "-ecb -nopad -K " +
                                              toHex(key.data(), key.size()) + " -in " + path + " | od -An -v -tx1 | tr -d ' \\n'");
            Bytes cipher = aesEncrypt(key, plain);
            EXPECT_EQ(toHex(cipher.data(), cipher.size()), expected) << bits << " bits";

            AesContext context;
            aesSetKey(context, key.data(), bits);
            for (size_t i = 0; i < cipher.size(); i += AesBlockSize)
                aesDecryptBlock(context, cipher.data() + i, cipher.data() + i);
            EXPECT_EQ(cipher, plain) << bits << " bits";
            std::remove(path.c_str());
        }
    }
}

TEST(RandomSource, FillsExactlyTheBytesAskedFor)
{
    auto source = RandomSource::create();
    ASSERT_TRUE(source);
    for (size_t n : {0, 1, 63, 64, 65, 100, 1000}) {
        Bytes buffer(n + 8, 0xA5);
        ASSERT_TRUE(source->fill(buffer.data(), n));
        for (size_t i = n; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xA5) << "n " << n << ", byte " << i;
        }
        if (n >= 64) {
            EXPECT_NE(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(8, 0xA5)) << n;
        }
    }
}

TEST(RandomSource, GivesDifferentBytesOnEveryFillAndBlock)
{
    auto source = RandomSource::create();
    Bytes first(256), second(256);
    ASSERT_TRUE(source->fill(first.data(), first.size()));
    ASSERT_TRUE(source->fill(second.data(), second.size()));
    EXPECT_NE(first, second);
    for (size_t block = 64; block < first.size(); block += 64) {
        EXPECT_NE(Bytes(first.begin(), first.begin() + 64), Bytes(first.begin() + block, first.begin() + block + 64));
    }
}
