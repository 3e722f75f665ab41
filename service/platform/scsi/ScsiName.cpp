#include "ScsiName.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

constexpr uint32_t MaxIndex = 65535;
constexpr size_t MaxDiskLetters = 4;

bool startsNoCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Decimal without sign or leading zeros, so one device has one spelling.
bool parseIndex(const std::string& digits, uint32_t& index)
{
    if (digits.empty() || digits.size() > 5 || (digits[0] == '0' && digits.size() > 1))
        return false;
    uint32_t value = 0;
    for (char c : digits) {
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > MaxIndex)
        return false;
    index = value;
    return true;
}

ScsiName numbered(ScsiNameKind kind, const std::string& digits)
{
    ScsiName name;
    if (parseIndex(digits, name.index))
        name.kind = kind;
    return name;
}

ScsiName parseWindowsForm(const std::string& text)
{
    if (text.size() == 2 && isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
        return {ScsiNameKind::Letter, static_cast<char>(toupper(static_cast<unsigned char>(text[0]))), 0};
    struct Family { const char* word; ScsiNameKind kind; };
    static const Family families[] = {
        {"Cdrom", ScsiNameKind::Cdrom}, {"PhysicalDrive", ScsiNameKind::Disk},
        {"Tape", ScsiNameKind::Tape}, {"Changer", ScsiNameKind::Changer},
    };
    for (const Family& f : families)
        if (startsNoCase(text, f.word))
            return numbered(f.kind, text.substr(strlen(f.word)));
    if (startsNoCase(text, "Scsi") && text.size() > 5 && text.back() == ':')
        return numbered(ScsiNameKind::Port, text.substr(4, text.size() - 5));
    return {};
}

ScsiName parseNodeForm(const std::string& node)
{
    struct Family { const char* prefix; ScsiNameKind kind; };
    static const Family families[] = {
        {"sr", ScsiNameKind::Cdrom}, {"nst", ScsiNameKind::Tape}, {"sch", ScsiNameKind::Changer},
        {"st", ScsiNameKind::Tape},
    };
    for (const Family& f : families)
        if (node.rfind(f.prefix, 0) == 0)
            return numbered(f.kind, node.substr(strlen(f.prefix)));
    ScsiName name;
    if (parseDiskNodeName(node, name.index))
        name.kind = ScsiNameKind::Disk;
    return name;
}

}

ScsiName parseScsiName(const std::string& text)
{
    static const std::string windowsPrefix = "\\\\.\\";
    static const std::string devPrefix = "/dev/";
    if (text.rfind(windowsPrefix, 0) == 0)
        return parseWindowsForm(text.substr(windowsPrefix.size()));
    if (text.rfind(devPrefix, 0) == 0)
        return parseNodeForm(text.substr(devPrefix.size()));
    return parseWindowsForm(text);
}

std::string windowsName(const ScsiName& name)
{
    const std::string n = std::to_string(name.index);
    switch (name.kind) {
    case ScsiNameKind::Letter: return std::string("\\\\.\\") + name.letter + ":";
    case ScsiNameKind::Cdrom: return "\\\\.\\Cdrom" + n;
    case ScsiNameKind::Disk: return "\\\\.\\PhysicalDrive" + n;
    case ScsiNameKind::Tape: return "\\\\.\\Tape" + n;
    case ScsiNameKind::Changer: return "\\\\.\\Changer" + n;
    case ScsiNameKind::Port: return "\\\\.\\Scsi" + n + ":";
    case ScsiNameKind::Invalid: break;
    }
    return {};
}

std::string diskNodeName(uint32_t index)
{
    std::string letters;
    for (uint64_t n = uint64_t(index) + 1; n > 0; n = (n - 1) / 26)
        letters.insert(letters.begin(), static_cast<char>('a' + (n - 1) % 26));
    return "sd" + letters;
}

bool parseDiskNodeName(const std::string& node, uint32_t& index)
{
    if (node.size() < 3 || node.size() > 2 + MaxDiskLetters || node.compare(0, 2, "sd") != 0)
        return false;
    uint32_t n = 0;
    for (size_t i = 2; i < node.size(); ++i) {
        if (node[i] < 'a' || node[i] > 'z')
            return false;
        n = n * 26 + static_cast<uint32_t>(node[i] - 'a' + 1);
    }
    index = n - 1;
    return true;
}

std::string badScsiNameText(const std::string& text)
{
    return "'" + text + "' is not a SCSI device name (use a drive letter such as E:, "
           "\\\\.\\CdromN, \\\\.\\PhysicalDriveN, \\\\.\\TapeN, \\\\.\\ChangerN, \\\\.\\ScsiN: "
           "or /dev/srN, /dev/sdX, /dev/stN, /dev/schN)";
}
