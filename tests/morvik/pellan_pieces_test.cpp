// The daemon's own pieces that need no peer: the address form, the records, the volume label.
#include "DeviceRecords.h"
#include "PortalAddress.h"
#include "VolumeLabel.h"
#include "morvik/Morvik.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using pellan::PortalAddress;

TEST(PortalAddress, OnlyTheWholeFormParses)
{
    struct Case {
        const char* address;
        bool parses;
        const char* portal;
    };
    const Case cases[] = {
        {"#iscsi:192.0.2.1:9260", true, "192.0.2.1:9260"},
        {"#iscsi:pc1.example:1", true, "pc1.example:1"},
        {"#iscsi:192.0.2.1:65535", true, "192.0.2.1:65535"},
        {"#iscsi:host:12abc", false, ""},
        {"#iscsi:host:", false, ""},
        {"#iscsi:host:0", false, ""},
        {"#iscsi:host:65536", false, ""},
        {"#iscsi:host:099999", false, ""},
        {"#iscsi:host:-1", false, ""},
        {"#iscsi:host: 9260", false, ""},
        {"#iscsi::9260", false, ""},
        {"#iscsi:host", false, ""},
        {"iscsi:host:9260", false, ""},
        {"#iscsi:ho st:9260", false, ""},
        {"#iscsi:host/x:9260", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto parsed = PortalAddress::parse(c.address);
        ASSERT_EQ(parsed.has_value(), c.parses);
        if (parsed) {
            EXPECT_EQ(parsed->portal(), c.portal);
        }
    }
}

TEST(DeviceRecords, NamesFitTheFieldOrAreLeftOut)
{
    std::string longest(MORVIK_DEVICE_NAME_SIZE - 1 - std::strlen("TargetName="), 'n');
    EXPECT_EQ(pellan::recordName("iqn.x:a").value(), "TargetName=iqn.x:a");
    EXPECT_TRUE(pellan::recordName(longest));
    EXPECT_FALSE(pellan::recordName(longest + "n"));
    EXPECT_FALSE(pellan::recordName(""));
    EXPECT_EQ(pellan::targetNameOf("TargetName=iqn.x:a").value(), "iqn.x:a");
    EXPECT_FALSE(pellan::targetNameOf("targetname=iqn.x:a"));
    EXPECT_FALSE(pellan::targetNameOf("TargetName="));

    std::vector<std::string> names = {"iqn.x:a", longest + "n", "iqn.x:b"};
    for (int i = 0; i < 40; ++i)
        names.push_back("iqn.x:more" + std::to_string(i));
    auto records = pellan::remoteRecords(names);
    ASSERT_EQ(records.size(), MORVIK_MAX_DEVICE_ENTRIES);
    EXPECT_EQ(records[1].name, "TargetName=iqn.x:b");
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].index, i);
}

class IsoDescriptors {
public:
    IsoDescriptors& primary(const std::string& label) { return add(1, label, false); }
    IsoDescriptors& joliet(const std::u16string& label)
    {
        std::string bytes;
        for (char16_t c : label) {
            bytes.push_back(static_cast<char>(c >> 8));
            bytes.push_back(static_cast<char>(c & 0xff));
        }
        while (bytes.size() < 32)
            bytes += std::string("\0 ", 2);
        return add(2, bytes, true);
    }
    IsoDescriptors& terminator() { return add(255, "", false); }
    const std::vector<uint8_t>& bytes() const { return m_bytes; }

private:
    IsoDescriptors& add(uint8_t type, const std::string& label, bool escape)
    {
        std::vector<uint8_t> sector(pellan::IsoSectorSize, 0);
        sector[0] = type;
        std::memcpy(&sector[1], "CD001", 5);
        std::string field = label;
        field.resize(32, ' ');
        std::memcpy(&sector[40], field.data(), 32);
        if (escape)
            std::memcpy(&sector[88], "%/E", 3);
        m_bytes.insert(m_bytes.end(), sector.begin(), sector.end());
        return *this;
    }
    std::vector<uint8_t> m_bytes;
};

TEST(VolumeLabel, JolietWinsAndLabelsAreTrimmed)
{
    struct Case {
        const char* name;
        IsoDescriptors descriptors;
        std::string label;
    };
    Case cases[] = {
        {"primary only", IsoDescriptors().primary("HALVEX_DEMO").terminator(), "HALVEX_DEMO"},
        {"joliet after primary", IsoDescriptors().primary("SHORT").joliet(u"Long Näme").terminator(), "Long Näme"},
        {"blank label", IsoDescriptors().primary("").terminator(), ""},
        {"joliet past the terminator", IsoDescriptors().primary("P").terminator().joliet(u"J"), "P"},
        {"not a volume", IsoDescriptors(), ""},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& bytes = c.descriptors.bytes();
        EXPECT_EQ(pellan::volumeLabel(bytes.data(), bytes.size()), c.label);
    }
}

}
