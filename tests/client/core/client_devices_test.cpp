#include "DeviceOperations.h"
#include "FakeInitiator.h"
#include "LanguageRegistry.h"
#include "QtTestApp.h"

#include <QFile>
#include <cstring>
#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string Prefix = std::string("TargetName=") + TargetNamePrefix;

DeviceEntry remoteRecord(const std::string& rest, uint32_t targetId = 0)
{
    return MakeDeviceEntry(0, targetId, (Prefix + rest).c_str());
}

class DevicesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testApplication();
        QFile file(":/lang/English.xml");
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        LoadLanguageResource(file.readAll().toStdString());
    }

    FakeInitiator m_initiator;
    CDeviceOperations m_operations{m_initiator};
};

TEST_F(DevicesTest, ShownFormNamesTheHostAndTheDrive)
{
    struct Case {
        std::string name;
        bool shown;
        const char* host;
        const char* device;
    };
    const Case cases[] = {
        {Prefix + "pc1.spti:cddvd.e", true, "PC1", "(E:) Opical Drive"},
        {Prefix + "pc1.spti:cddvd.e.spti:cddvd", true, "PC1", "(E:) Opical Drive"},
        {Prefix + "..host..d", true, "HOST", "(D:) Opical Drive"},
        {Prefix + "lonely", true, "LONELY", "(:) Opical Drive"},
        {"TargetName=iqn.2026-12.example.other:pc1.e", false, "", ""},
        {std::string(TargetNamePrefix) + "pc1.e", false, "", ""},
        {"TargetName=IQN.2026-12.EXAMPLE.HALVEX:pc1.e", false, "", ""},
    };
    for (const Case& c : cases) {
        ShownDevice shown;
        ASSERT_EQ(ShownForm(MakeDeviceEntry(0, 0, c.name.c_str()), shown), c.shown) << c.name;
        if (!c.shown)
            continue;
        EXPECT_EQ(shown.host, c.host) << c.name;
        EXPECT_EQ(shown.deviceText, c.device) << c.name;
    }
}

TEST_F(DevicesTest, NamesAreBoundedByTheirField)
{
    DeviceEntry entry {};
    std::memset(entry.name, 'a', sizeof entry.name);
    EXPECT_EQ(NameOf(entry).size(), 1024);
    DeviceEntry shortName = MakeDeviceEntry(0, 0, "Target");
    EXPECT_EQ(NameText(shortName), "") << "shorter than the tag";
}

TEST_F(DevicesTest, ListsAreClampedTo31Records)
{
    std::vector<DeviceEntry> many(40, remoteRecord("pc1.spti:cddvd.e"));
    m_initiator.remote["#iscsi:192.0.2.1:9260"] = many;
    EXPECT_EQ(m_operations.GetDeviceList("192.0.2.1", "9260").size(), 31u);

    m_initiator.local = many;
    m_initiator.localCount = 1000;
    m_initiator.newId = 9;
    DeviceResultTexts texts;
    int targetId = 0;
    EXPECT_EQ(m_operations.MountRemoteISCSI(remoteRecord("other.e"), "192.0.2.1", "9260", texts, targetId), MOUNT_DONE)
        << "a count above 31 reads no further than the buffer";

    m_initiator.remote["#iscsi:192.0.2.1:9260"] = {};
    EXPECT_TRUE(m_operations.GetDeviceList("192.0.2.1", "9260").empty());
}

TEST_F(DevicesTest, RemoteListsCarryTheirServicesPositionAndSkipFailures)
{
    m_initiator.remote["#iscsi:192.0.2.1:9260"] = {remoteRecord("a.d"), remoteRecord("a.e")};
    m_initiator.remote["#iscsi:192.0.2.3:3260"] = {remoteRecord("c.d")};
    std::vector<ServerEntry> servers = {
        {9260, 9261, htonl(0xC0000201)}, {9260, 9261, htonl(0xC0000202)}, {3260, 3261, htonl(0xC0000203)}};
    std::vector<DeviceEntry> devices = m_operations.GetRemoteDeviceLists(servers);
    EXPECT_EQ(m_initiator.remoteAddresses,
              (std::vector<std::string>{"#iscsi:192.0.2.1:9260", "#iscsi:192.0.2.2:9260", "#iscsi:192.0.2.3:3260"}));
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].index, 0u);
    EXPECT_EQ(devices[1].index, 0u);
    EXPECT_EQ(devices[2].index, 2u);
    EXPECT_STREQ(devices[2].name, (Prefix + "c.d").c_str());
}

TEST_F(DevicesTest, MountingALocalNameAgainIsRefusedWithTheLocalId)
{
    m_initiator.local = {remoteRecord("pc1.spti:cddvd.e", 3)};
    m_initiator.letters[3] = 'F';
    m_initiator.labels[3] = "LABEL_F";
    DeviceResultTexts texts;
    int targetId = 5;
    EXPECT_EQ(m_operations.MountRemoteISCSI(remoteRecord("pc1.spti:cddvd.e"), "192.0.2.1", "9260", texts, targetId),
              MOUNT_ALREADY_PRESENT);
    EXPECT_TRUE(m_initiator.added.empty());
    EXPECT_EQ(targetId, -1);
    EXPECT_EQ(texts.targetId, "3");
    EXPECT_EQ(texts.drive, "F:\\");
    EXPECT_EQ(texts.label, "LABEL_F");
    EXPECT_EQ(texts.message, "This device already exists in the system!");

    EXPECT_EQ(m_operations.MountRemoteISCSI(remoteRecord("PC1.spti:cddvd.e"), "192.0.2.1", "9260", texts, targetId),
              MOUNT_DONE) << "another case is another name";
    EXPECT_EQ(m_initiator.added,
              std::vector<std::string>{"#iscsi:192.0.2.1:9260 5 " + Prefix + "PC1.spti:cddvd.e 1"});
    EXPECT_EQ(targetId, 7);
}

TEST_F(DevicesTest, MountFailureAndAFailedLocalList)
{
    m_initiator.localFails = true;
    m_initiator.addFails = true;
    DeviceResultTexts texts;
    int targetId = 5;
    EXPECT_EQ(m_operations.MountRemoteISCSI(remoteRecord("pc1.e"), "192.0.2.1", "9260", texts, targetId), MOUNT_FAILED);
    EXPECT_EQ(m_initiator.added.size(), 1u) << "a failed local list lets the mount go ahead";
    EXPECT_EQ(targetId, -1);
    EXPECT_EQ(texts.message, "An error occured during installation of the device!");
    EXPECT_EQ(texts.targetId, "No description");
    EXPECT_EQ(texts.name, QString::fromStdString(std::string(TargetNamePrefix) + "pc1.e"));
}

TEST_F(DevicesTest, DetailsTextWithoutALetterAndAfterItCame)
{
    m_initiator.local = {remoteRecord("pc1.spti:cddvd.e", 7)};
    DeviceResultTexts texts;
    int targetId = -1;
    m_initiator.local.clear();
    ASSERT_EQ(m_operations.MountRemoteISCSI(remoteRecord("pc1.spti:cddvd.e"), "192.0.2.1", "9260", texts, targetId),
              MOUNT_DONE);
    m_initiator.local = {remoteRecord("pc1.spti:cddvd.e", 7)};
    ASSERT_TRUE(m_operations.UpdateDeviceName(targetId, texts));
    EXPECT_EQ(DetailsText(texts), QString::fromStdString("Target ID: 7\r\nDevice Name: " + std::string(TargetNamePrefix) +
                                                         "pc1.spti:cddvd.e\r\nDrive Letter: No description\r\n"
                                                         "Drive Label: No description"));
    m_initiator.letters[7] = 'E';
    m_initiator.labels[7] = "LABEL_E";
    m_initiator.deviceType = 2;
    ASSERT_TRUE(m_operations.UpdateDeviceName(targetId, texts));
    EXPECT_EQ(DetailsText(texts), QString::fromStdString("Target ID: 7\r\nDevice Name: " + Prefix +
                                                         "pc1.spti:cddvd.e\r\nDrive Letter: E:\\\r\n"
                                                         "Drive Label: LABEL_E"))
        << "not a remote type: the whole name";
    m_initiator.localFails = true;
    ASSERT_TRUE(m_operations.UpdateDeviceName(targetId, texts));
    EXPECT_EQ(DetailsText(texts),
              "Target ID: No description\r\nDevice Name: empty\r\nDrive Letter: No description\r\n"
              "Drive Label: No description");
    EXPECT_FALSE(m_operations.UpdateDeviceName(-1, texts));
}

TEST_F(DevicesTest, RemoveReportsEitherWay)
{
    DeviceEntry device = remoteRecord("pc1.spti:cddvd.e", 4);
    m_initiator.letters[4] = 'D';
    DeviceResultTexts texts;
    EXPECT_TRUE(m_operations.RemoveDevice(device, texts));
    EXPECT_EQ(texts.message, "The device was removed successfully!");
    EXPECT_EQ(texts.targetId, "4");
    EXPECT_EQ(texts.drive, "D:\\");
    m_initiator.removeFails = true;
    EXPECT_FALSE(m_operations.RemoveDevice(device, texts));
    EXPECT_EQ(texts.message, "The device was not removed!");
    EXPECT_EQ(m_initiator.removed, (std::vector<uint32_t>{4, 4}));
}

}
