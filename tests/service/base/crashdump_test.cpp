#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "ProgramFolder.h"

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::string localStamp(time_t t)
{
    tm local;
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d.%H%M%S", &local);
    return stamp;
}

// The report takes its time from CLOCK_REALTIME; time() reads a coarser clock that may still
// show the second before.
std::string localStampNow()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return localStamp(now.tv_sec);
}

bool isReportName(const std::string& name)
{
    // hvl.YYYYMMDD.HHMMSS.mdmp
    if (name.size() != 24 || name.compare(0, 4, "hvl.") || name.compare(19, 5, ".mdmp") || name[12] != '.')
        return false;
    for (size_t i = 4; i < 19; ++i)
        if (i != 12 && !std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

struct HelperRun {
    int exitCode = -1;
    std::string out, err;
    std::string before, after; // local time stamps around the run
};

// The helper runs from a folder of its own (bin/) with another current directory, so a report
// that lands beside the program cannot be mistaken for one in the current directory.
class CrashDump : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "crashdumpXXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        m_root = pattern;
        m_bin = m_root / "bin";
        fs::create_directory(m_bin);
        fs::copy_file(CRASH_HELPER, m_bin / "crash_helper");
    }

    void TearDown() override { fs::remove_all(m_root); }

    HelperRun run(const std::string& mode)
    {
        HelperRun result;
        result.before = localStampNow();
        std::string command = "cd '" + m_root.string() + "' && bin/crash_helper " + mode + " >out 2>err";
        int status = std::system(command.c_str());
        result.after = localStampNow();
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = readFile(m_root / "out");
        result.err = readFile(m_root / "err");
        return result;
    }

    std::vector<fs::path> reports(const fs::path& folder)
    {
        std::vector<fs::path> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().compare(0, 4, "hvl.") == 0)
                found.push_back(entry.path());
        return found;
    }

    fs::path m_root;
    fs::path m_bin;
};

}

TEST_F(CrashDump, FatalEndsWriteAReportBesideTheProgram)
{
    struct Case { const char* mode; int exitCode; const char* cause; const char* out; };
    const Case cases[] = {
        {"segv", 1, "signal 11 (SIGSEGV), code 1, address 0x0000000000000010\n", ""},
        {"abort", 1, "signal 6 (SIGABRT)", ""},
        {"fpe", 1, "signal 8 (SIGFPE)", ""},
        {"bus", 1, "signal 7 (SIGBUS)", ""},
        {"ill", 1, "signal 4 (SIGILL)", ""},
        {"throw", 1, "exception of type std::runtime_error: boom\n", ""},
        {"guard", 0, "exception of type std::runtime_error: guarded boom\n", "handled e06d7363\nreturned\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        HelperRun result = run(c.mode);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(reports(m_root).empty()) << "a report in the current directory";

        std::vector<fs::path> found = reports(m_bin);
        ASSERT_EQ(found.size(), 1u) << result.err;
        std::string name = found[0].filename().string();
        EXPECT_TRUE(isReportName(name)) << name;
        std::string stamp = name.substr(4, 15);
        EXPECT_LE(result.before, stamp);
        EXPECT_GE(result.after, stamp);

        EXPECT_NE(result.err.find("debug: The program encountered a serious error and may be closed. "
                                  "Crash dump will be created.\r\n"),
                  std::string::npos) << result.err;
        EXPECT_NE(result.err.find("debug: Minidump '" + found[0].string() + "' created successfully.\r\n"),
                  std::string::npos) << result.err;

        std::string report = readFile(found[0]);
        EXPECT_NE(report.find(c.cause), std::string::npos) << report.substr(0, 300);
        size_t backtrace = report.find("\nbacktrace:\n");
        size_t maps = report.find("\nmaps:\n");
        ASSERT_NE(backtrace, std::string::npos);
        ASSERT_NE(maps, std::string::npos);
        EXPECT_NE(report.substr(backtrace, maps - backtrace).find("crash_helper("), std::string::npos)
            << report.substr(backtrace, maps - backtrace);
        EXPECT_NE(report.find((m_bin / "crash_helper").string() + "\n", maps), std::string::npos);
        fs::remove(found[0]);
    }
}

TEST_F(CrashDump, WritesOneReportWhenTwoThreadsCrashAtOnce)
{
    HelperRun result = run("segv-two-threads");
    EXPECT_EQ(result.exitCode, 1);
    ASSERT_EQ(reports(m_bin).size(), 1u);
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = result.err.find(text); at != std::string::npos; at = result.err.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("Crash dump will be created."), 1u) << result.err;
    EXPECT_EQ(count("' created successfully."), 1u) << result.err;
    EXPECT_NE(readFile(reports(m_bin)[0]).find("\nmaps:\n"), std::string::npos);
}

TEST_F(CrashDump, EndsWithoutAReportWhereNoneIsDue)
{
    struct Case { const char* mode; int exitCode; const char* err; const char* out; };
    const Case cases[] = {
        {"bugcheck", 2, ": 'argc == 1' failed\r\n", ""},
        {"guard-no-dump", 0, "", "handled e06d7363\nreturned\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        HelperRun result = run(c.mode);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.out, c.out);
        EXPECT_TRUE(reports(m_bin).empty());
        if (*c.err) {
            EXPECT_NE(result.err.find("debug: *BUG CHECK* "), std::string::npos) << result.err;
            EXPECT_NE(result.err.find("crash_helper.cpp:"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
    }
}

TEST_F(CrashDump, LogsAReportThatCannotBeCreated)
{
    // Folders under every name the next seconds can give stand in the report's way.
    time_t now = time(nullptr);
    for (time_t t = now; t < now + 30; ++t)
        fs::create_directory(m_bin / ("hvl." + localStamp(t) + ".mdmp"));
    HelperRun result = run("segv");
    EXPECT_EQ(result.exitCode, 1);
    std::string prefix = "debug: Cannot create minidump file '" + (m_bin / "hvl.").string();
    size_t line = result.err.find(prefix);
    ASSERT_NE(line, std::string::npos) << result.err;
    EXPECT_EQ(result.err.substr(line + prefix.size() + 15, 27), ".mdmp': Is a directory.\r\n") << result.err;
}

TEST(ProgramFolder, IsTheFolderOfTheRunningProgram)
{
    std::string expected = fs::canonical(fs::path(HALVEX_BINARY_DIR) / "tests").string() + "/";
    EXPECT_STREQ(programFolder().data(), expected.c_str());
}
