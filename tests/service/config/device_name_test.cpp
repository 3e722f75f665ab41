#include <gtest/gtest.h>

#include "DeviceName.h"

namespace {

struct NamePair {
    const char* a;
    const char* b;
    bool same;
};

const NamePair Pairs[] = {
    {"E:", "E:", true},
    {"E:", "e:", true},
    {"E:", "\\\\.\\E:", true},
    {"\\\\.\\e:", "E:", true},
    {"PhysicalDrive1", "\\\\.\\PhysicalDrive1", true},
    {"physicaldrive1", "\\\\.\\PHYSICALDRIVE1", true},
    {"PhysicalDrive1", "/dev/sdb", true},
    {"\\\\.\\CdRom0", "/dev/sr0", true},
    {"Tarnel0", "tarnel0", true},
    {"E:", "F:", false},
    {"E:", "\\\\.\\F:", false},
    {"PhysicalDrive1", "PhysicalDrive10", false},
    {"PhysicalDrive1", "PhysicalDrive01", false},
    {"PhysicalDrive1", "\\\\.\\Tape1", false},
    {"E:", "E", false},
    {"E:", "*", false},
    {"E:", "", false},
    {"Tarnel0", "Tarnel1", false},
};

}

TEST(DeviceName, EverySpellingOfOneDriveIsOneName)
{
    for (const NamePair& pair : Pairs) {
        EXPECT_EQ(sameDeviceName(pair.a, pair.b), pair.same) << pair.a << " / " << pair.b;
        EXPECT_EQ(sameDeviceName(pair.b, pair.a), pair.same) << pair.b << " / " << pair.a;
    }
}
