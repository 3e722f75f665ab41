/*
 * Checks the parts below a target one by one: a request's buffer bookkeeping, the sense data of a
 * task, the flags a device reads from its parameters, its description, and the rules that admit a
 * device. Fakes stand in for the server link, the task and the pass-through drives, so no real
 * device is opened. The request tests start from emptyRequest(), and the description test reads
 * its results through describeText() and findItem().
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <string>

#include <algorithm>

#include "DeviceCheck.h"
#include "FakePassThrough.h"
#include "FakeScsiTask.h"
#include "FakeServerLink.h"
#include "LogMessage.h"
#include "TestScsiDevice.h"
#include "iScsiTarget.h"

namespace {

SscRequest emptyRequest()
{
    SscRequest request{};
    request.m_length = sizeof(SscRequest);
    return request;
}

TEST(SscRequest, CdbLengthFollowsTheOpcodeGroup)
{
    // The top three bits of the opcode pick the length: 0x28 >> 5 is 1 and 0x5E >> 5 is 2, both 10
    // bytes, while 0x88 >> 5 is 4 and gives 16. Groups 3, 6 and 7 have no fixed length and give 0.
    const std::pair<uint8_t, uint8_t> rows[] = {{0x12, 6}, {0x28, 10}, {0x5E, 10}, {0x7F, 0},
                                                {0x88, 16}, {0xA8, 12}, {0xC0, 0}, {0xFF, 0}};
    for (auto [opcode, length] : rows)
        EXPECT_EQ(scsiCdbLength(opcode), length) << std::hex << int(opcode);
}

TEST(SscRequest, DefaultBufferIsFreedWhole)
{
    SscRequest request = emptyRequest();
    EXPECT_EQ(request.allocateDefaultBuffer(), StatusSuccess);
    EXPECT_EQ(request.m_DataBuffers.Count, 0u) << "transfer length 0 gets no buffer";
    EXPECT_EQ(request.m_DataBuffers.Buffers, nullptr);

    request.m_transferLength = 4096;
    ASSERT_EQ(request.allocateDefaultBuffer(), StatusSuccess);
    ASSERT_EQ(request.m_DataBuffers.Count, 1u);
    // Buffers points at the descriptor inside the request itself. That address marks the buffer as
    // the request's own, which freeDefaultBuffer() may free.
    EXPECT_EQ(request.m_DataBuffers.Buffers, &request.m_PreAllocatedBuffer);
    EXPECT_EQ(request.m_PreAllocatedBuffer.Size, 4096u);

    request.freeDefaultBuffer();
    EXPECT_EQ(request.m_DataBuffers.Count, 0u);
    EXPECT_EQ(request.m_DataBuffers.Buffers, nullptr);
    EXPECT_EQ(request.m_PreAllocatedBuffer.Ptr, nullptr);
    EXPECT_EQ(request.m_PreAllocatedBuffer.Size, 0u);
}

TEST(SscRequest, ProviderBuffersAreLeftToTheProvider)
{
    SscRequest request = emptyRequest();
    uint8_t data[512];
    // This descriptor lies outside the request, so freeDefaultBuffer() has to leave the count, the
    // pointer and the memory as they are. Freeing it here would hand a stack array to the heap.
    Buffer provided{sizeof(data), 0, data};
    request.m_DataBuffers.Count = 1;
    request.m_DataBuffers.Buffers = &provided;
    request.freeDefaultBuffer();
    EXPECT_EQ(request.m_DataBuffers.Count, 1u);
    EXPECT_EQ(request.m_DataBuffers.Buffers, &provided);
    EXPECT_EQ(provided.Ptr, data);
}

TEST(SscRequestDeathTest, InconsistentBufferBookkeepingIsABugCheck)
{
    // EXPECT_EXIT runs each block in a child process, so the bug check ends that child and not the
    // test run. The first block allocates although a buffer is already counted; the second frees a
    // default buffer that was never allocated.
    EXPECT_EXIT(
        {
            SscRequest request = emptyRequest();
            request.m_transferLength = 16;
            request.m_DataBuffers.Count = 1;
            request.allocateDefaultBuffer();
        },
        ::testing::ExitedWithCode(BugCheckExitCode), "");
    EXPECT_EXIT(
        {
            SscRequest request = emptyRequest();
            request.m_DataBuffers.Buffers = &request.m_PreAllocatedBuffer;
            request.m_DataBuffers.Count = 1;
            request.freeDefaultBuffer();
        },
        ::testing::ExitedWithCode(BugCheckExitCode), "");
}

TEST(ScsiTaskLink, CheckConditionAndDeviceSense)
{
    FakeScsiTask task("iqn.a,000000000001", 1);
    SscRequest& request = task.sscRequest();
    request.m_transferLength = 512;
    // A non-zero fill, so that the zero expected at byte 40 proves that the area was cleared
    // beyond the 18 bytes written.
    std::memset(task.senseArea(), 0xEE, SscSenseCapacity);
    task.setCheckCondition(5, 0x24, 0x01);
    EXPECT_EQ(request.m_sscStatus, 0x84);
    EXPECT_EQ(request.m_scsiStatus, ScsiStatusCheckCondition);
    EXPECT_EQ(request.m_senseLength, 18);
    EXPECT_EQ(request.m_transferLength, 0u);
    EXPECT_EQ(request.m_senseBuffer, task.senseArea());
    // Fixed-format sense: the key 5 is in byte 2, byte 7 holds the 10 bytes that follow the first
    // 8 (8 + 10 = 18), and the code pair 0x24, 0x01 is in bytes 12 and 13.
    const uint8_t expected[18] = {0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x01};
    EXPECT_EQ(std::memcmp(task.senseArea(), expected, 18), 0);
    EXPECT_EQ(task.senseArea()[40], 0) << "the whole area is cleared";

    request.m_sscStatus = SSC_STATUS_SUCCESS;
    // The device offers 96 bytes, yet the reported length ends at SscSenseCapacity, and byte 63
    // must still come from the device.
    uint8_t deviceSense[96];
    std::memset(deviceSense, 0x5A, sizeof(deviceSense));
    task.setSense(deviceSense, sizeof(deviceSense));
    EXPECT_EQ(request.m_sscStatus, 0x81);
    EXPECT_EQ(request.m_senseLength, SscSenseCapacity);
    EXPECT_EQ(task.senseArea()[63], 0x5A);
}

struct FlagCase {
    const char* name;
    const char* value;
    bool clustered;
    bool reservation;
};

TEST(iScsiDevice, ClusteredAndReservationParameters)
{
    // Both flags are true unless their own parameter says "no", in either case of letters. An
    // empty value, "off" or an unrelated name leaves them true.
    const FlagCase rows[] = {{"clustered", "NO", false, true}, {"Clustered", "", true, true},
                             {"CLUSTERED", "yes", true, true}, {"reservation", "no", true, false},
                             {"reservation", "off", true, true}, {"other", "no", true, true}};
    FakeServerLink server;
    for (const FlagCase& row : rows) {
        ItemList list;
        list.append(new ParamItem(row.name, row.value));
        std::unique_ptr<TestScsiDevice> device(TestScsiDevice::ramDisk(&server, "d", 1, std::move(list)));
        EXPECT_EQ(device->clustered(), row.clustered) << row.name << "=" << row.value;
        EXPECT_EQ(device->reservation(), row.reservation) << row.name << "=" << row.value;
        EXPECT_EQ(device->parameters().count(), 1) << "the parameters stay in the list";
    }
}

std::string describeText(iScsiDevice& device, ItemList& items)
{
    String text;
    device.describe(items, text);
    return text.c_str();
}

// Gives the first item with that name, or null. The pointer leads into the list, so it is valid as
// long as the list keeps the item.
const ParamItem* findItem(const ItemList& items, const char* name)
{
    for (ListWalk<ParamItem> walk(items); walk; walk.advance()) {
        if ((*walk)->name.equals(name))
            return *walk;
    }
    return nullptr;
}

TEST(iScsiDevice, DescribeNamesTheTargetOnlyWhenAttached)
{
    FakeServerLink server;
    ItemList list;
    list.append(new ParamItem("readonly", "yes"));
    std::unique_ptr<TestScsiDevice> device(TestScsiDevice::ramDisk(&server, "d0", 1, std::move(list)));

    ItemList items;
    std::string text = describeText(*device, items);
    EXPECT_EQ(findItem(items, "TargetName"), nullptr);
    EXPECT_EQ(text.find("accesible"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    ASSERT_NE(findItem(items, "DeviceName"), nullptr);
    EXPECT_STREQ(findItem(items, "DeviceName")->value.c_str(), "d0");
    EXPECT_STREQ(findItem(items, "DeviceType")->value.c_str(), "TEST:Disk");
    EXPECT_STREQ(findItem(items, "clustered")->value.c_str(), "yes");
    EXPECT_STREQ(findItem(items, "readonly")->value.c_str(), "yes") << "parameters copied";
    const char* id = findItem(items, "DeviceId")->value.c_str();
    // The id is the device object's own address written in hexadecimal, so it identifies the
    // device only while that object lives.
    EXPECT_EQ(std::strtoull(id, nullptr, 16), reinterpret_cast<uintptr_t>(device.get()));

    iScsiTarget* target = new iScsiTarget(&server, "iqn.x:t");
    ASSERT_TRUE(target->attachToDevice(device.get(), false));
    // A fresh list, since items still holds the pairs of the first description.
    ItemList attached;
    text = describeText(*device, attached);
    ASSERT_NE(findItem(attached, "TargetName"), nullptr);
    EXPECT_STREQ(findItem(attached, "TargetName")->value.c_str(), "iqn.x:t");
    EXPECT_NE(text.find(" accesible as target 'iqn.x:t'\n"), std::string::npos);
    // The target is detached while its device still exists; the device itself goes at the end of
    // the test through its unique_ptr.
    target->detachFromDevice();
    target->release();
}

TEST(DeviceCheck, DisksThroughDriveLettersAliasesAndNonRecordersAreRefused)
{
    FakeServerLink server;
    ItemList registered;
    // Allocated because it joins the registered list. The candidates below stay on the stack and
    // are only passed by reference.
    auto* drive = new FakePassThrough(&server, "\\\\.\\D:", "SPTI:CD/DVD", "ACME DVD 1.0", 1);
    registered.append(drive);

    FakePassThrough letterDisk(&server, "\\\\.\\C:", "SPTI:Disk", "ACME HDD 1.0", 0);
    FakePassThrough physicalDisk(&server, "\\\\.\\PhysicalDrive0", "SPTI:Disk", "ACME HDD 1.0", 0);
    FakePassThrough alias(&server, "\\\\.\\CdRom0", "SPTI:CD/DVD", "ACME DVD 1.0", 1);
    FakePassThrough twin(&server, "\\\\.\\E:", "SPTI:CD/DVD", "ACME DVD 1.0", 2);
    FakePassThrough otherModel(&server, "\\\\.\\F:", "SPTI:CD/DVD", "ACME DVD 2.0", 1);
    FakePassThrough burner(&server, "\\\\.\\G:", "SPTI:CD/DVD", "ACME RW 1.0", 3, true);

    // A disk is refused by drive letter but accepted as PhysicalDrive0. The alias matches the
    // registered drive in both model and address 1; twin differs in the address and otherModel in
    // the model, and one difference is enough to pass.
    EXPECT_FALSE(checkDeviceEligibility(letterDisk, registered, false));
    EXPECT_TRUE(checkDeviceEligibility(physicalDisk, registered, false));
    EXPECT_FALSE(checkDeviceEligibility(alias, registered, false));
    EXPECT_TRUE(checkDeviceEligibility(twin, registered, false)) << "another SCSI address";
    EXPECT_TRUE(checkDeviceEligibility(otherModel, registered, false));
    EXPECT_TRUE(checkDeviceEligibility(*drive, registered, false)) << "a device is no alias of itself";

    // With the last argument true, the same twin that passed above is refused because it is no
    // recorder.
    EXPECT_FALSE(checkDeviceEligibility(twin, registered, true));
    EXPECT_TRUE(checkDeviceEligibility(burner, registered, true));
}

}
