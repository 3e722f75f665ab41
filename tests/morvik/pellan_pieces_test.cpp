// The daemon's own pieces that need no peer: the address form, the records, the volume label,
// the cleaning of remote texts and the runtime folder.
#include "DeviceRecords.h"
#include "PortTexts.h"
#include "PortalAddress.h"
#include "PrintableText.h"
#include "RuntimeFolder.h"
#include "VolumeLabel.h"
#include "morvik/Morvik.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>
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

TEST(PortalAddress, PortsAreTheTableOfPortTexts)
{
    for (const PortText& port : PortTexts) {
        SCOPED_TRACE(port.text);
        auto parsed = PortalAddress::parse(std::string("#iscsi:192.0.2.1:") + port.text);
        EXPECT_EQ(parsed.has_value(), port.accepted);
    }
}

TEST(PrintableText, ControlsAndBrokenUtf8AreNeverPassedOn)
{
    struct Case {
        std::string text;
        bool printable;
        const char* cleaned;
        const char* escaped;
    };
    const Case cases[] = {
        {"iqn.2026-12.example:pc1.e", true, "iqn.2026-12.example:pc1.e", "iqn.2026-12.example:pc1.e"},
        {"Long Näme €", true, "Long Näme €", "Long Näme €"},
        {"\x1b[31mRED", false, "?[31mRED", "\\x1b[31mRED"},
        {"a\nb\tc\x7f", false, "a?b?c?", "a\\x0ab\\x09c\\x7f"},
        {std::string("nul\0in", 6), false, "nul?in", "nul\\x00in"},
        {"csi\xc2\x9b!", false, "csi?!", "csi\\xc2\\x9b!"},
        {"cut\xe2\x82", false, "cut??", "cut\\xe2\\x82"},
        {"over\xc0\xaflong", false, "over??long", "over\\xc0\\xaflong"},
        {"sur\xed\xa0\x80", false, "sur???", "sur\\xed\\xa0\\x80"},
        {"latin1 \xe9t\xe9", false, "latin1 ?t?", "latin1 \\xe9t\\xe9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(morvik::isPrintable(c.text), c.printable);
        EXPECT_EQ(morvik::printable(c.text), c.cleaned);
        EXPECT_EQ(morvik::escaped(c.text), c.escaped);
    }
}

TEST(DeviceRecords, NamesWithControlsAreNoRecords)
{
    EXPECT_FALSE(pellan::recordName("iqn.x:\x1b]0;owned\x07"));
    EXPECT_FALSE(pellan::recordName("iqn.x:a\nb"));
    EXPECT_FALSE(pellan::recordName("iqn.x:\xff"));
    auto records = pellan::remoteRecords({"iqn.x:\x1b[2J", "iqn.x:good", "iqn.x:\r"});
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "TargetName=iqn.x:good");
    EXPECT_EQ(records[0].index, 0u);
}

// The fallback under the temporary folder is this user's own, or it is not taken.
TEST(RuntimeFolder, TemporaryFolderOfAnotherUserIsRefused)
{
    namespace fs = std::filesystem;
    fs::path root = fs::path(::testing::TempDir()) / ("pellan-runtime-folder-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    fs::path folder = root / ("halvex-runtime-" + std::to_string(::getuid()));

    EXPECT_EQ(morvik::temporaryRuntimeFolder(root.string()), folder.string());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(morvik::temporaryRuntimeFolder(root.string()), folder.string());
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove_all(folder);
    fs::create_directories(root / "elsewhere");
    fs::create_directory_symlink(root / "elsewhere", folder);
    EXPECT_EQ(morvik::temporaryRuntimeFolder(root.string()), "");

    fs::remove(folder);
    std::ofstream(folder.string()) << "x";
    EXPECT_EQ(morvik::temporaryRuntimeFolder(root.string()), "");
    fs::remove(folder);

    if (::getuid() != 0) {
        fs::remove_all(root);
        GTEST_SKIP() << "a folder of another user needs root to be made";
    }
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(morvik::temporaryRuntimeFolder(root.string()), "");
    fs::remove_all(root);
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
        {"escapes in the primary", IsoDescriptors().primary("\x1b[2J\x1b]0;X\x07").terminator(), "?[2J?]0;X?"},
        {"cut at a zero", IsoDescriptors().primary(std::string("DISC\0\x1bHIDDEN", 12)).terminator(), "DISC"},
        {"latin-1 in the primary", IsoDescriptors().primary("CAF\xc9").terminator(), "CAF?"},
        {"controls in joliet", IsoDescriptors().primary("P").joliet(u"A\u001bB\u009bC").terminator(), "A?B?C"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& bytes = c.descriptors.bytes();
        EXPECT_EQ(pellan::volumeLabel(bytes.data(), bytes.size()), c.label);
    }
}

}
