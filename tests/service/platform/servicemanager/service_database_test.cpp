#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ServiceDatabase.h"
#include "ServiceError.h"
#include "ServiceSupervisor.h"
#include "SystemdServiceManager.h"

namespace {

class Database : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/halvex-db.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_scratch = pattern;
    }
    void TearDown() override
    {
        std::string command = "rm -rf '" + m_scratch + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    ServiceConfig config(const std::string& name)
    {
        ServiceConfig c;
        c.name = name;
        c.displayName = "Shown Name";
        c.imagePath = "\"/opt/halvex dir/prog\"";
        c.account = "svc";
        return c;
    }

    std::string m_scratch;
};

}

TEST(StringList, SplitsAndJoinsAtNuls)
{
    using List = std::vector<std::string>;
    struct Case { std::string block; List strings; };
    const Case cases[] = {
        {std::string("a\0bc\0\0", 6), {"a", "bc"}},
        {std::string("a\0bc\0", 5), {"a", "bc"}},
        {std::string("a\0\0ignored\0\0", 12), {"a"}},
        {std::string("\0", 1), {}},
        {"", {}},
        {"no terminator", {"no terminator"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(splitStringList(c.block), c.strings) << c.block;
    EXPECT_EQ(joinStringList({"/p", "-c", "9300"}), std::string("/p\0-c\0" "9300\0\0", 12));
    EXPECT_EQ(joinStringList({}), std::string("\0", 1));
}

TEST(ServiceName, OnlySafeNamesNameAFolder)
{
    for (const char* name : {"HalvexServiceLite", "Other", "a.b-c_d@e", "x1"})
        EXPECT_TRUE(ServiceDatabase::isValidName(name)) << name;
    for (const char* name : {"", ".", "..", "../x", "a/b", "-rf", ".hidden", "a b", "a\nb", "a\\b", "$x"})
        EXPECT_FALSE(ServiceDatabase::isValidName(name)) << name;
}

TEST(ImagePath, QuotesGroupBlanks)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(splitImagePath("\"/opt/halvex dir/prog\""), (List{"/opt/halvex dir/prog"}));
    EXPECT_EQ(splitImagePath("/p  -a \"b c\""), (List{"/p", "-a", "b c"}));
    EXPECT_EQ(splitImagePath("\"\""), (List{""}));
    EXPECT_EQ(splitImagePath(""), List{});
}

TEST_F(Database, CreateReadDescribeRemove)
{
    ServiceDatabase db(m_scratch + "/root/services");
    ASSERT_EQ(db.open(), 0);
    EXPECT_EQ(db.exists("Svc"), ServiceErrorNoSuchService);
    ASSERT_EQ(db.create(config("Svc")), 0);
    EXPECT_EQ(db.create(config("Svc")), ServiceErrorExists);
    EXPECT_EQ(db.create(config("../Svc")), ServiceErrorInvalidName);
    ServiceConfig bad = config("Bad");
    bad.displayName = "two\nlines";
    EXPECT_EQ(db.create(bad), EINVAL);
    EXPECT_EQ(db.exists("Bad"), ServiceErrorNoSuchService);

    ServiceConfig read;
    ASSERT_EQ(db.readConfig("Svc", read), 0);
    EXPECT_EQ(read.displayName, "Shown Name");
    EXPECT_EQ(read.imagePath, "\"/opt/halvex dir/prog\"");
    EXPECT_EQ(read.account, "svc");
    EXPECT_EQ(read.startType, 2u);
    EXPECT_EQ(read.serviceType, ServiceWin32OwnProcess);

    std::string description;
    ASSERT_EQ(db.readDescription("Svc", description), 0);
    EXPECT_EQ(description, "");
    ASSERT_EQ(db.describe("Svc", "Does things."), 0);
    ASSERT_EQ(db.readDescription("Svc", description), 0);
    EXPECT_EQ(description, "Does things.");

    std::vector<std::string> args;
    EXPECT_EQ(db.readCommandLine("Svc", args), ENOENT);
    EXPECT_EQ(db.writeCommandLine("Svc", {"/p", ""}), EINVAL);
    ASSERT_EQ(db.writeCommandLine("Svc", {"/p", "-cmy.cfg", "9300"}), 0);
    ASSERT_EQ(db.readCommandLine("Svc", args), 0);
    EXPECT_EQ(args, (std::vector<std::string>{"/p", "-cmy.cfg", "9300"}));

    UniqueFd lock;
    ASSERT_EQ(db.tryLock("Svc", lock), 0);
    UniqueFd second;
    EXPECT_EQ(db.tryLock("Svc", second), ServiceErrorAlreadyRunning);
    lock.reset();
    EXPECT_EQ(db.tryLock("Svc", second), 0);

    ASSERT_EQ(db.remove("Svc"), 0);
    EXPECT_EQ(db.exists("Svc"), ServiceErrorNoSuchService);
    EXPECT_EQ(db.remove("Svc"), ServiceErrorNoSuchService);
}

TEST_F(Database, NothingIsWritableByOthersWhateverTheUmask)
{
    mode_t old = umask(0);
    ServiceDatabase db(m_scratch + "/services");
    ASSERT_EQ(db.open(), 0);
    ASSERT_EQ(db.create(config("Svc")), 0);
    ASSERT_EQ(db.describe("Svc", "d"), 0);
    ASSERT_EQ(db.writeCommandLine("Svc", {"/p"}), 0);
    umask(old);
    std::string folder = db.serviceFolder("Svc");
    for (const std::string& path : {db.root(), folder, folder + "/config", folder + "/description",
                                    folder + "/Parameters", folder + "/Parameters/CommandLine"}) {
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_mode & 022, 0u) << path;
    }
}

TEST_F(Database, EntriesOthersCanWriteAreRefused)
{
    ServiceDatabase db(m_scratch + "/services");
    ASSERT_EQ(db.open(), 0);
    ASSERT_EQ(db.create(config("Svc")), 0);
    ServiceConfig read;
    std::string folder = db.serviceFolder("Svc");

    ASSERT_EQ(chmod((folder + "/config").c_str(), 0646), 0);
    EXPECT_EQ(db.readConfig("Svc", read), ServiceErrorUnsafeDatabase);
    ASSERT_EQ(chmod((folder + "/config").c_str(), 0644), 0);
    ASSERT_EQ(db.readConfig("Svc", read), 0);

    ASSERT_EQ(chmod(folder.c_str(), 0775), 0);
    EXPECT_EQ(db.exists("Svc"), ServiceErrorUnsafeDatabase);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);

    ASSERT_EQ(chmod(db.root().c_str(), 0777), 0);
    EXPECT_EQ(db.exists("Svc"), ServiceErrorUnsafeDatabase);
    EXPECT_EQ(db.open(), ServiceErrorUnsafeDatabase);
    ASSERT_EQ(chmod(db.root().c_str(), 0755), 0);

    // A service entry that is a link to elsewhere is no entry of this database.
    ASSERT_EQ(symlink(folder.c_str(), (db.root() + "/Linked").c_str()), 0);
    EXPECT_EQ(db.exists("Linked"), ServiceErrorUnsafeDatabase);
    ASSERT_EQ(unlink((folder + "/config").c_str()), 0);
    ASSERT_EQ(symlink("/etc/hostname", (folder + "/config").c_str()), 0);
    EXPECT_EQ(db.readConfig("Svc", read), ServiceErrorUnsafeDatabase);
}

TEST(Systemd, UnitFileAndStates)
{
    ServiceConfig c;
    c.name = "HalvexServiceLite";
    c.displayName = "Halvex Service Lite";
    c.imagePath = "\"/opt/hal vex/100%/Halvex\\\"Lite\"";
    EXPECT_EQ(systemdUnitText(c, "Enables network access.\nSecond line"),
              "[Unit]\nDescription=Enables network access. Second line\n\n"
              "[Service]\nType=notify\nNotifyAccess=main\n"
              "ExecStart=\"/opt/hal vex/100%%/Halvex\\\\Lite\" --name \"HalvexServiceLite\"\n"
              "LimitNOFILE=65536\nKillMode=mixed\nTimeoutStopSec=40\n\n"
              "[Install]\nWantedBy=multi-user.target\n");
    c.startType = 3;
    c.account = "halvex";
    EXPECT_EQ(systemdUnitText(c, ""),
              "[Unit]\nDescription=Halvex Service Lite\n\n"
              "[Service]\nType=notify\nNotifyAccess=main\n"
              "ExecStart=\"/opt/hal vex/100%%/Halvex\\\\Lite\" --name \"HalvexServiceLite\"\n"
              "User=halvex\nLimitNOFILE=65536\nKillMode=mixed\nTimeoutStopSec=40\n");

    struct Case { const char* active; uint32_t state; };
    const Case cases[] = {
        {"active", ServiceRunning}, {"reloading", ServiceRunning}, {"activating", ServiceStartPending},
        {"deactivating", ServiceStopPending}, {"inactive", ServiceStopped}, {"failed", ServiceStopped},
        {"", ServiceStopped},
    };
    for (const Case& c2 : cases)
        EXPECT_EQ(systemdState(c2.active), c2.state) << c2.active;
}
