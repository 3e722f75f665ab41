#include <gtest/gtest.h>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "DetachCommandLine.h"
#include "HalvexService.h"
#include "TempFolder.h"
#include "WaitUntil.h"

namespace {

constexpr const char EchoVariable[] = "HALVEX_DETACH_ECHO";
constexpr size_t LineLimit = 4095;

// The detached start runs this program again: with the variable set it writes the arguments it
// got, one a line, and ends before any test runs.
const bool DetachedChild = [] {
    const char* path = std::getenv(EchoVariable);
    if (!path)
        return false;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string temporary = std::string(path) + ".part";
    std::ofstream(temporary, std::ios::binary) << all;
    rename(temporary.c_str(), path);
    _exit(0);
}();

std::vector<std::string> splitNul(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; std::getline(in, word, '\0');)
        words.push_back(word);
    return words;
}

// What the arguments take on a command line: each one and a blank, quotes around a blank.
size_t lineLength(const std::vector<std::string>& words)
{
    size_t length = 0;
    for (const std::string& word : words)
        length += word.size() + 1 + (word.find(' ') != std::string::npos ? 2 : 0);
    return length;
}

std::vector<std::string> argumentsOf(std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (std::string& word : arguments)
        argv.push_back(word.data());
    return splitCommandLine(detachCommandLine(int(argv.size()), argv.data()));
}

}

TEST(Detach, TheLineKeepsArgumentsWithBlanksWhole)
{
    EXPECT_EQ(detachCommandLine(3, std::vector<char*>{const_cast<char*>("/opt/h v/prog"), const_cast<char*>("-d"),
                                                      const_cast<char*>("-cmy file.cfg")}
                                       .data()),
              "\"/opt/h v/prog\" --console \"-cmy file.cfg\" ");
    EXPECT_EQ(argumentsOf({"/opt/h v/prog", "-l2", "-d", "-cmy file.cfg", "3260"}),
              (std::vector<std::string>{"/opt/h v/prog", "--console", "-l2", "-cmy file.cfg", "3260"}));
}

// The detached process gets at most 4,095 bytes of command line; an argument that does not fit
// is dropped, a later one that fits still goes.
TEST(Detach, TheDetachedProcessGetsTheCappedLine)
{
    TempFolder temp;
    std::string echo = temp.file("arguments");
    setenv(EchoVariable, echo.c_str(), 1);
    std::vector<std::string> words = {"/proc/self/exe", "-d", "-cwith blank.cfg"};
    for (int i = 0; i < 50; ++i)
        words.push_back("-x" + std::string(97, char('a' + i % 26)));
    words.push_back("-l2");
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    HalvexService service;
    service.startDetached(int(argv.size()), argv.data());
    unsetenv(EchoVariable);
    ASSERT_TRUE(waitUntil([&] { return access(echo.c_str(), F_OK) == 0; }));

    std::ifstream in(echo, std::ios::binary);
    std::vector<std::string> got = splitNul(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[1], "--console");
    EXPECT_EQ(got[2], "-cwith blank.cfg");
    EXPECT_EQ(got.back(), "-l2");
    size_t length = lineLength(got);
    EXPECT_LE(length, LineLimit);
    EXPECT_GT(length + 101, LineLimit) << "no room was left for one more long argument";
}
