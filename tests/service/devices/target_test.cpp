#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "FakeScsiTask.h"
#include "FakeServerLink.h"
#include "RowName.h"
#include "ScsiCommands.h"
#include "TargetName.h"
#include "TestScsiDevice.h"
#include "iScsiTarget.h"

namespace {

// The default DefTargetName, whose form the desktop client parses.
constexpr const char* DefaultTemplate = "iqn.2026-12.example.halvex:$(host).$(symid)";

using Result = FakeScsiTask::Result;

ItemList params(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    ItemList list;
    for (const auto& [name, value] : pairs)
        list.append(new ParamItem(name, value));
    return list;
}

struct NameCase {
    const char* nameTemplate;
    const char* host;
    const char* type;
    const char* device;
    const char* name;
    const char* symId;
};

class TargetNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(TargetNameTest, AttachBuildsTheNameFromTheTemplate)
{
    const NameCase& row = GetParam();
    FakeServerLink server(row.host);
    std::unique_ptr<TestScsiDevice> device(TestScsiDevice::ramDisk(&server, row.device, 8, ItemList(), row.type));
    iScsiTarget* target = new iScsiTarget(&server, row.nameTemplate);
    ASSERT_TRUE(target->attachToDevice(device.get(), false));
    EXPECT_STREQ(target->name().c_str(), row.name);
    EXPECT_STREQ(target->symId().c_str(), row.symId);
    target->detachFromDevice();
    target->release();
}

INSTANTIATE_TEST_SUITE_P(
    Names, TargetNameTest,
    ::testing::Values(
        NameCase{DefaultTemplate, "PC1", "SPTI:CD/DVD", "\\\\.\\E:",
                 "iqn.2026-12.example.halvex:pc1.spti:cddvd.e", "SPTI:CDDVD.E"},
        NameCase{"iqn.x:$(HOST)-$(SymId)", "Box", "SPTI:Disk", "\\\\.\\PhysicalDrive0", "iqn.x:box-spti:disk.physicaldrive0",
                 "SPTI:Disk.PhysicalDrive0"},
        NameCase{"IQN.Fixed:Name", "pc1", "SPTI:Disk", "d0", "iqn.fixed:name", "SPTI:Disk.d0"},
        NameCase{"iqn.x:$(symid)", "pc1", "", "\\\\.\\:", "iqn.x:", ""}), rowName<NameCase>);

TEST(TargetName, OtherDollarsAreCopied)
{
    EXPECT_STREQ(expandTargetName("iqn.x:$$(host$(HOST)$(sym", "PC1", "s").c_str(), "iqn.x:$$(hostpc1$(sym");
}

TEST(TargetName, ExpansionIsCutAt511Characters)
{
    std::string host(600, 'h');
    String name = expandTargetName("iqn.x:$(host).tail", host.c_str(), "s");
    EXPECT_EQ(name.length(), TargetNameLimit);
}

TEST(TargetName, SymIdIsCutAt259Characters)
{
    std::string device(400, 'd');
    EXPECT_EQ(makeSymId("SPTI:Disk", device.c_str()).length(), SymIdLimit);
}

class TargetTest : public ::testing::Test {
protected:
    TestScsiDevice* own(TestScsiDevice* device)
    {
        devices.emplace_back(device);
        return device;
    }
    iScsiTarget* attach(TestScsiDevice* device, const char* nameTemplate = DefaultTemplate,
                        bool allowInactive = false)
    {
        if (devices.empty() || devices.back().get() != device)
            own(device);
        iScsiTarget* target = new iScsiTarget(&server, nameTemplate);
        attached = target->attachToDevice(device, allowInactive);
        if (!attached) {
            target->release();
            return nullptr;
        }
        targets.push_back(target);
        return target;
    }
    void TearDown() override
    {
        for (iScsiTarget* target : targets) {
            target->detachFromDevice();
            EXPECT_EQ(target->release(), 0);
        }
    }

    FakeServerLink server;
    std::vector<std::unique_ptr<TestScsiDevice>> devices;
    std::vector<iScsiTarget*> targets;
    bool attached = false;
};

TEST_F(TargetTest, NamesOutsideRfc3722FailTheAttachAndLeaveNothingLinked)
{
    for (const char* bad : {"iqn.x:a b", "iqn.x:a_b", "iqn.x:caf\xc3\xa9"}) {
        TestScsiDevice* device = TestScsiDevice::ramDisk(&server, "d0", 8);
        EXPECT_EQ(attach(device, bad), nullptr) << bad;
        EXPECT_EQ(device->target(), nullptr);
    }
    EXPECT_NE(attach(TestScsiDevice::ramDisk(&server, "d1", 8), "IQN.X:UPPER"), nullptr);
}

TEST_F(TargetTest, ARefusedOrUnopenableDeviceFailsTheAttach)
{
    server.allowDevices = false;
    TestScsiDevice* refused = TestScsiDevice::ramDisk(&server, "d0", 8);
    EXPECT_EQ(attach(refused), nullptr);
    EXPECT_EQ(refused->target(), nullptr);
    server.allowDevices = true;

    TestScsiDevice* broken = TestScsiDevice::ramDisk(&server, "d1", 8);
    broken->failOpen = true;
    EXPECT_EQ(attach(broken), nullptr);
    EXPECT_EQ(broken->target(), nullptr);

    iScsiTarget* inactive = attach(broken, DefaultTemplate, true);
    ASSERT_NE(inactive, nullptr);
    EXPECT_FALSE(inactive->isActive()) << "attached, but no login until its device opens";
    EXPECT_FALSE(broken->available());
    EXPECT_EQ(broken->target(), inactive);
}

struct ParameterCase {
    std::vector<std::pair<const char*, const char*>> parameters;
    uint32_t sessions;
    uint32_t shareMode;
};

class TargetParameterTest : public TargetTest, public ::testing::WithParamInterface<ParameterCase> {};

TEST_P(TargetParameterTest, DeviceParametersSetSessionsAndShareMode)
{
    ItemList list;
    for (const auto& [name, value] : GetParam().parameters)
        list.append(new ParamItem(name, value));
    TestScsiDevice* device = TestScsiDevice::ramDisk(&server, "d0", 8, std::move(list));
    iScsiTarget* target = attach(device);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->allowedSessions(), GetParam().sessions);
    EXPECT_EQ(device->allowedSessions(), GetParam().sessions);
    EXPECT_EQ(device->shareMode(), GetParam().shareMode);
}

INSTANTIATE_TEST_SUITE_P(
    Parameters, TargetParameterTest,
    ::testing::Values(ParameterCase{{}, 65536, 0}, ParameterCase{{{"clustered", "no"}}, 1, 0},
                      ParameterCase{{{"clustered", "no"}, {"sessions", "0"}}, 1, 0},
                      ParameterCase{{{"clustered", "no"}, {"sessions", "4"}}, 4, 0},
                      ParameterCase{{{"clustered", "no"}, {"sessions", "100000"}}, 65536, 0},
                      ParameterCase{{{"clustered", "no"}, {"sessions", "0x10"}, {"share", "wr"}}, 16, 3},
                      ParameterCase{{{"clustered", "no"}, {"Share", "rw"}}, 1, 3},
                      ParameterCase{{{"clustered", "no"}, {"clustered", "yes"}, {"sessions", "2"}}, 65536, 0},
                      ParameterCase{{{"clustered", "Yes"}, {"sessions", "2"}, {"share", "r"}}, 2, 1}), rowName<ParameterCase>);

TEST_F(TargetTest, SessionsBeyondTheLimitAreRefusedWhileTheFirstStaysOpen)
{
    TestScsiDevice* device = TestScsiDevice::ramDisk(&server, "d0", 8, params({{"clustered", "no"}}));
    iScsiTarget* target = attach(device);
    ASSERT_NE(target, nullptr);
    NexusKey first{"iqn.a,000000000001", 1};
    ASSERT_TRUE(target->openSession(nullptr));
    EXPECT_FALSE(target->openSession(nullptr));
    EXPECT_EQ(target->openSessions(), 1u);
    EXPECT_EQ(device->sessions(), 1);
    target->closeSession(nullptr, first);
    EXPECT_EQ(device->sessions(), 0);
    EXPECT_TRUE(target->openSession(nullptr));
    target->closeSession(nullptr, first);
    target->closeSession(nullptr, first);
    EXPECT_EQ(target->openSessions(), 0u) << "an unmatched close does not wrap the count";
    EXPECT_TRUE(target->openSession(nullptr));
    target->closeSession(nullptr, first);
}

TEST_F(TargetTest, ASessionTheDeviceRefusesIsNotAdmitted)
{
    TestScsiDevice* device = TestScsiDevice::ramDisk(&server, "d0", 8);
    iScsiTarget* target = attach(device);
    ASSERT_NE(target, nullptr);
    device->refuseSessions = true;
    EXPECT_FALSE(target->openSession(nullptr));
    EXPECT_EQ(target->openSessions(), 0u);
}

std::vector<std::string> refusedNames(iScsiTarget& target)
{
    ItemList list;
    target.getConfRefusedList("RefusedInitiatorName", list);
    std::vector<std::string> names;
    for (ListWalk<ParamItem> walk(list); walk; walk.advance()) {
        EXPECT_STREQ((*walk)->name.c_str(), "RefusedInitiatorName");
        names.push_back((*walk)->value.c_str());
    }
    return names;
}

TEST(TargetRefusedList, KeepsEachNameOnceInOrderAndIsBounded)
{
    FakeServerLink server;
    iScsiTarget target(&server, "iqn.x:t");
    target.addRefusedInitiatorName("iqn.a");
    target.addRefusedInitiatorName("iqn.b");
    target.addRefusedInitiatorName("iqn.a");
    target.addRefusedInitiatorName("IQN.A");
    EXPECT_EQ(refusedNames(target), (std::vector<std::string>{"iqn.a", "iqn.b", "IQN.A"}));
    target.removeRefusedInitiatorName("iqn.c");
    target.removeRefusedInitiatorName("iqn.a");
    EXPECT_EQ(refusedNames(target), (std::vector<std::string>{"iqn.b", "IQN.A"}));

    for (int i = 0; i < iScsiTarget::MaxRefusedInitiators + 10; ++i)
        target.addRefusedInitiatorName(("iqn.n" + std::to_string(i)).c_str());
    std::vector<std::string> names = refusedNames(target);
    ASSERT_EQ(names.size(), size_t(iScsiTarget::MaxRefusedInitiators));
    EXPECT_EQ(names.back(), "iqn.n" + std::to_string(iScsiTarget::MaxRefusedInitiators + 9));
}

TEST_F(TargetTest, AttachHoldsAReferenceThatDetachDrops)
{
    TestScsiDevice* device = TestScsiDevice::ramDisk(&server, "d0", 8);
    devices.emplace_back(device);
    iScsiTarget* target = new iScsiTarget(&server, "iqn.x:t");
    ASSERT_TRUE(target->attachToDevice(device, false));
    EXPECT_EQ(target->addRef(), 3);
    EXPECT_EQ(target->release(), 2);
    target->detachFromDevice();
    EXPECT_FALSE(target->isActive());
    EXPECT_EQ(device->target(), nullptr);
    EXPECT_EQ(target->release(), 0);
}

TEST_F(TargetTest, DeletingTheDeviceDetachesItsTarget)
{
    TestScsiDevice* device = TestScsiDevice::ramDisk(&server, "d0", 8);
    iScsiTarget* target = new iScsiTarget(&server, "iqn.x:t");
    ASSERT_TRUE(target->attachToDevice(device, false));
    delete device;
    EXPECT_EQ(target->device(), nullptr);
    EXPECT_EQ(target->release(), 0);
}

TEST_F(TargetTest, OnlyATargetWhoseDeviceOpenedIsRegisteredWithIsnsAndWithdrawn)
{
    TestScsiDevice* opened = TestScsiDevice::ramDisk(&server, "d0", 8);
    iScsiTarget* target = new iScsiTarget(&server, "iqn.x:t");
    ASSERT_TRUE(target->attachToDevice(opened, false));
    TestScsiDevice* broken = TestScsiDevice::ramDisk(&server, "d1", 8);
    broken->failOpen = true;
    ASSERT_NE(attach(broken, "iqn.x:inactive", true), nullptr);
    target->detachFromDevice();
    EXPECT_EQ(server.isnsCalls, (std::vector<std::string>{"+iqn.x:t", "-iqn.x:t"}));
    EXPECT_EQ(target->release(), 0);
    delete opened;
}

class DispatchTest : public TargetTest {
protected:
    FakeScsiTask task{"iqn.a,000000000001", 1};
};

TEST_F(DispatchTest, RamDiskWritesReadBack)
{
    TestScsiDevice* disk = TestScsiDevice::ramDisk(&server, "d0", 64);
    iScsiTarget* target = attach(disk);
    ASSERT_NE(target, nullptr);
    cmd::Bytes pattern(2 * 512);
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = uint8_t(i * 7 + 3);
    Result written = task.run(*target, cmd::write10(10, 2), SSC_DATA_OUT, 1024, pattern);
    ASSERT_EQ(written.status, ScsiStatusGood);
    EXPECT_EQ(written.transferred, 1024u);
    Result back = task.run(*target, cmd::read10(10, 2), SSC_DATA_IN, 1024);
    ASSERT_EQ(back.status, ScsiStatusGood);
    EXPECT_EQ(back.data, pattern);
    EXPECT_EQ(back.completions, 1);

    Result beyond = task.run(*target, cmd::read10(63, 2), SSC_DATA_IN, 1024);
    EXPECT_EQ(beyond.status, ScsiStatusCheckCondition);
    EXPECT_EQ(beyond.asc, 0x21);
}

TEST_F(DispatchTest, CdImageReadsTheImageAndRefusesWrites)
{
    std::string path = std::string(HALVEX_BINARY_DIR) + "/dispatch_test_image.iso";
    std::vector<uint8_t> image(3 * 2048 + 100);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i ^ (i >> 8));
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(image.data(), 1, image.size(), file);
    std::fclose(file);

    TestScsiDevice* cd = TestScsiDevice::cdImage(&server, "\\\\.\\E:", path, ItemList(), "SPTI:CD/DVD");
    std::remove(path.c_str());
    iScsiTarget* target = attach(cd);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target->name().c_str(), "iqn.2026-12.example.halvex:pc1.spti:cddvd.e");

    Result capacity = task.run(*target, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SSC_DATA_IN, 8);
    ASSERT_EQ(capacity.status, ScsiStatusGood);
    EXPECT_EQ(capacity.data, (cmd::Bytes{0, 0, 0, 3, 0, 0, 0x08, 0}));

    Result whole = task.run(*target, cmd::read10(0, 4), SSC_DATA_IN, 4 * 2048);
    ASSERT_EQ(whole.status, ScsiStatusGood);
    image.resize(4 * 2048, 0);
    EXPECT_EQ(whole.data, image);

    Result write = task.run(*target, cmd::write10(0, 1), SSC_DATA_OUT, 2048, cmd::Bytes(2048, 1));
    EXPECT_EQ(write.status, ScsiStatusCheckCondition);
    EXPECT_EQ(write.senseKey, 7);
    EXPECT_EQ(write.asc, 0x27);
}

TEST_F(DispatchTest, ReportLunsNamesLunZeroOnly)
{
    iScsiTarget* target = attach(TestScsiDevice::ramDisk(&server, "d0", 8));
    ASSERT_NE(target, nullptr);
    Result luns = task.run(*target, cmd::reportLuns(16), SSC_DATA_IN, 16);
    ASSERT_EQ(luns.status, ScsiStatusGood);
    EXPECT_EQ(luns.data, (cmd::Bytes{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    Result small = task.run(*target, cmd::reportLuns(8), SSC_DATA_IN, 8);
    EXPECT_EQ(small.status, ScsiStatusCheckCondition);
    EXPECT_EQ(small.senseKey, 5);
    EXPECT_EQ(small.asc, 0x24);
}

TEST_F(DispatchTest, OtherLunsAndOversizedTransfersAreRefused)
{
    TestScsiDevice* disk = TestScsiDevice::ramDisk(&server, "d0", 8);
    iScsiTarget* target = attach(disk);
    ASSERT_NE(target, nullptr);
    task.unit = 1;
    Result otherLun = task.run(*target, cmd::inquiry(), SSC_DATA_IN, 36);
    EXPECT_EQ(otherLun.status, ScsiStatusCheckCondition);
    EXPECT_EQ(otherLun.asc, 0x25);
    task.unit = 0;

    disk->setMaxTransferLength(4096);
    int before = disk->dispatched();
    Result big = task.run(*target, cmd::read10(0, 16), SSC_DATA_IN, 8192);
    EXPECT_EQ(big.status, ScsiStatusCheckCondition);
    EXPECT_EQ(big.asc, 0x24);
    EXPECT_EQ(big.completions, 1);
    EXPECT_EQ(disk->dispatched(), before) << "refused before any buffer or device";
    EXPECT_EQ(task.run(*target, cmd::read10(0, 8), SSC_DATA_IN, 4096).status, ScsiStatusGood);
}

TEST_F(DispatchTest, UnknownCommandsGetInvalidOpcode)
{
    iScsiTarget* target = attach(TestScsiDevice::ramDisk(&server, "d0", 8));
    ASSERT_NE(target, nullptr);
    Result unknown = task.run(*target, {0xC7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(unknown.status, ScsiStatusCheckCondition);
    EXPECT_EQ(unknown.senseKey, 5);
    EXPECT_EQ(unknown.asc, 0x20);
}

TEST(TargetDetached, RequestsToATargetWithoutDeviceEndAtOnce)
{
    FakeServerLink server;
    iScsiTarget target(&server, "iqn.x:t");
    FakeScsiTask task{"iqn.a,000000000001", 1};
    Result result = task.run(target, cmd::read10(0, 1), SSC_DATA_IN, 512);
    EXPECT_EQ(result.status, ScsiStatusCheckCondition);
    EXPECT_EQ(result.asc, 0x25);
    EXPECT_EQ(result.completions, 1);
}

}
