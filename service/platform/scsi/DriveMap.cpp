#include "DriveMap.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "SystemText.h"

namespace {

constexpr std::string_view DiskPrefix = "PhysicalDrive";
constexpr int MaxDiskNumber = 31;

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalsNoCase(text.substr(0, prefix.size()), prefix);
}

// Splits a line into fields: blanks separate, double quotes group, # ends the line.
bool splitFields(std::string_view line, std::vector<std::string>& fields, std::string& problem)
{
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#')
            break;
        if (c == '"') {
            const size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos) {
                problem = "a quoted field has no closing quote";
                return false;
            }
            fields.emplace_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
        }
        size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r')
            ++end;
        fields.emplace_back(line.substr(i, end - i));
        i = end;
    }
    return true;
}

// A whole decimal or 0x hexadecimal number up to max.
bool parseNumber(std::string_view text, uint32_t max, uint32_t& value)
{
    int base = 10;
    if (startsWithNoCase(text, "0x")) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 10)
        return false;
    uint64_t result = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            return false;
        result = result * base + digit;
    }
    if (result > max)
        return false;
    value = static_cast<uint32_t>(result);
    return true;
}

bool parseDecimal(std::string_view text, uint32_t max, uint32_t& value)
{
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return parseNumber(text, max, value);
}

// "E:" (any case) gives 'E'; letters run from C to Z.
std::optional<char> driveLetter(std::string_view name)
{
    if (name.size() != 2 || name[1] != ':' || !std::isalpha(static_cast<unsigned char>(name[0])))
        return std::nullopt;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
}

std::optional<uint32_t> diskNumber(std::string_view name)
{
    if (!startsWithNoCase(name, DiskPrefix))
        return std::nullopt;
    uint32_t number;
    if (!parseDecimal(name.substr(DiskPrefix.size()), 0xFFFF, number))
        return std::nullopt;
    return number;
}

bool parseRecorder(std::string_view list, uint32_t& bits)
{
    struct Name { std::string_view text; uint32_t bit; };
    static const Name names[] = {
        {"cdr", RecorderCdR}, {"cdrw", RecorderCdRw}, {"dvdr", RecorderDvdR},
        {"dvdram", RecorderDvdRam}, {"dvdplusrw", RecorderDvdPlusRw}, {"dvdplusr", RecorderDvdPlusR},
    };
    bits = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        bool known = false;
        for (const Name& n : names) {
            if (equalsNoCase(item, n.text)) {
                bits |= n.bit;
                known = true;
            }
        }
        if (!known)
            return false;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return bits != 0;
}

// "0x28" or "0x28:3/0x11/0x00".
bool parseCheck(std::string_view text, ForcedCheck& check)
{
    uint32_t value;
    const size_t colon = text.find(':');
    if (!parseNumber(text.substr(0, colon), 0xFF, value))
        return false;
    check.opcode = static_cast<uint8_t>(value);
    if (colon == std::string_view::npos)
        return true;
    std::string_view sense = text.substr(colon + 1);
    uint8_t* parts[] = {&check.senseKey, &check.asc, &check.ascq};
    const uint32_t maxima[] = {0x0F, 0xFF, 0xFF};
    for (int i = 0; i < 3; ++i) {
        const size_t slash = sense.find('/');
        if ((i < 2) == (slash == std::string_view::npos) || !parseNumber(sense.substr(0, slash), maxima[i], value))
            return false;
        *parts[i] = static_cast<uint8_t>(value);
        sense.remove_prefix(i < 2 ? slash + 1 : sense.size());
    }
    return true;
}

std::string quoted(std::string_view text)
{
    return "'" + std::string(text) + "'";
}

} // namespace

std::string DriveMap::canonicalName(std::string_view name)
{
    if (name.size() > 4 && name.substr(0, 4) == "\\\\.\\")
        name.remove_prefix(4);
    if (std::optional<char> letter = driveLetter(name))
        return std::string(1, *letter) + ":";
    if (std::optional<uint32_t> number = diskNumber(name))
        return std::string(DiskPrefix) + std::to_string(*number);
    return std::string(name);
}

void DriveMap::clear()
{
    m_drives.clear();
    m_pins.clear();
    m_port = DefaultPort;
    m_portSet = false;
    m_path.clear();
    m_error.clear();
}

bool DriveMap::load(const std::string& programFolder)
{
    const char* env = std::getenv(EnvName);
    if (env && *env)
        return loadFile(env);
    const std::string path = (programFolder.empty() ? std::string(".") : programFolder) + "/" + FileName;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) {
        clear();
        return true;
    }
    return loadFile(path);
}

bool DriveMap::loadFile(const std::string& path)
{
    clear();
    struct stat info;
    std::string reason;
    std::ifstream file;
    if (stat(path.c_str(), &info) != 0)
        reason = systemText(errno);
    else if (!S_ISREG(info.st_mode))
        reason = "not a regular file";
    else if (file.open(path, std::ios::binary); !file)
        reason = systemText(errno);
    if (!reason.empty()) {
        m_error = "Cannot read the drive map '" + path + "': " + reason;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
    if (!parse(text.str(), folder, path))
        return false;
    m_path = path;
    return true;
}

bool DriveMap::parse(std::string_view text, const std::string& baseFolder, const std::string& origin)
{
    clear();
    m_origin = origin;
    m_baseFolder = baseFolder;
    int number = 0;
    while (!text.empty()) {
        ++number;
        const size_t end = text.find('\n');
        if (!parseLine(text.substr(0, end), number)) {
            const std::string error = m_error;
            clear();
            m_error = error;
            return false;
        }
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return true;
}

bool DriveMap::fail(int line, const std::string& text)
{
    m_error = m_origin + ", line " + std::to_string(line) + ": " + text;
    return false;
}

bool DriveMap::parseLine(std::string_view line, int number)
{
    std::vector<std::string> fields;
    std::string problem;
    if (!splitFields(line, fields, problem))
        return fail(number, problem);
    if (fields.empty())
        return true;

    if (fields[0] == "port") {
        uint32_t port;
        if (fields.size() != 2 || !parseNumber(fields[1], 254, port))
            return fail(number, "expected 'port <number>' with a number from 0 to 254");
        if (m_portSet)
            return fail(number, "the port is given twice");
        m_port = static_cast<uint8_t>(port);
        m_portSet = true;
        return true;
    }
    if (fields.size() < 3)
        return fail(number, "expected '<name> <kind> <image> [options]'");

    const std::string& name = fields[0];
    const std::string& kind = fields[1];
    const std::optional<char> letter = driveLetter(name);
    const std::optional<uint32_t> disk = diskNumber(name);
    const bool unclaimed = name == "-";

    if (equalsNoCase(kind, "real")) {
        if (!letter)
            return fail(number, "a real drive is pinned to a letter, C: to Z:, not " + quoted(name));
        if (fields.size() > 3)
            return fail(number, "a real drive takes no options");
        const std::string& node = fields[2];
        uint32_t index;
        if (node.rfind("/dev/sr", 0) != 0 || !parseDecimal(std::string_view(node).substr(7), 0xFFFF, index))
            return fail(number, "only optical drives /dev/srN can be pinned, not " + quoted(node));
        if (*letter < 'C' || letterTaken(*letter))
            return fail(number, "the letter " + quoted(name) + (*letter < 'C' ? " is not in C: to Z:" : " is taken"));
        for (const DrivePin& pin : m_pins) {
            if (pin.node == node)
                return fail(number, quoted(node) + " is pinned twice (first on line " + std::to_string(pin.line) + ")");
        }
        m_pins.push_back({*letter, node, number});
        return true;
    }

    DriveEntry entry;
    entry.line = number;
    if (equalsNoCase(kind, "cdrom"))
        entry.kind = DriveKind::CdRom;
    else if (equalsNoCase(kind, "dvdrom"))
        entry.kind = DriveKind::DvdRom;
    else if (equalsNoCase(kind, "disk"))
        entry.kind = DriveKind::Disk;
    else
        return fail(number, "unknown kind " + quoted(kind) + " (cdrom, dvdrom, disk or real)");

    if (entry.kind == DriveKind::Disk) {
        if (letter)
            return fail(number, "a disk cannot be named by a drive letter (" + quoted(name) + "); name it PhysicalDriveN");
        if (!unclaimed && (!disk || *disk > MaxDiskNumber))
            return fail(number, "a disk is named PhysicalDrive0 to PhysicalDrive31, not " + quoted(name));
    } else {
        if (!unclaimed && !letter)
            return fail(number, "an optical drive is named by its letter, C: to Z:, not " + quoted(name));
        if (letter && *letter < 'C')
            return fail(number, "the letter " + quoted(name) + " is not in C: to Z:");
    }
    if (!unclaimed) {
        entry.name = canonicalName(name);
        if (letter && letterTaken(*letter))
            return fail(number, "the letter " + quoted(name) + " is taken");
        for (const DriveEntry& other : m_drives) {
            if (other.name == entry.name)
                return fail(number, quoted(entry.name) + " is declared twice (first on line " + std::to_string(other.line) + ")");
        }
    }
    if (m_drives.size() > 255)
        return fail(number, "more than 256 virtual drives");

    for (size_t i = 3; i < fields.size(); ++i) {
        const std::string_view option = fields[i];
        const size_t equals = option.find('=');
        const std::string_view key = option.substr(0, equals);
        const std::string_view value = equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
        const bool hasValue = equals != std::string_view::npos;
        uint32_t opcode;
        ForcedCheck check;
        if (key == "readonly" && !hasValue) {
            entry.readOnly = true;
        } else if (key == "nomedium" && !hasValue) {
            entry.noMedium = true;
        } else if (key == "recorder") {
            if (!hasValue)
                entry.recorder = RecorderAll;
            else if (!parseRecorder(value, entry.recorder))
                return fail(number, "bad recorder list " + quoted(value) + " (cdr, cdrw, dvdr, dvdram, dvdplusrw, dvdplusr)");
        } else if (key == "limits" && hasValue) {
            if (value == "0")
                entry.limits = DriveLimits::Zero;
            else if (value == "small")
                entry.limits = DriveLimits::Small;
            else if (value == "large")
                entry.limits = DriveLimits::Large;
            else
                return fail(number, "bad limits " + quoted(value) + " (0, small or large)");
        } else if (key == "fail") {
            if (!hasValue)
                entry.failAll = true;
            else if (parseNumber(value, 0xFF, opcode))
                entry.failOpcodes.push_back(static_cast<uint8_t>(opcode));
            else
                return fail(number, "bad opcode " + quoted(value));
        } else if (key == "check" && hasValue) {
            if (!parseCheck(value, check))
                return fail(number, "bad check " + quoted(value) + " (opcode or opcode:key/asc/ascq)");
            entry.checks.push_back(check);
        } else {
            return fail(number, "unknown option " + quoted(option));
        }
    }
    if (entry.recorder && entry.kind == DriveKind::Disk)
        return fail(number, "a disk is no recorder");

    const std::string& image = fields[2];
    if (image == "-") {
        if (!entry.noMedium)
            return fail(number, "a drive without an image needs the option nomedium");
        m_drives.push_back(std::move(entry));
        return true;
    }
    entry.image = image[0] == '/' ? image : m_baseFolder + "/" + image;
    m_drives.push_back(std::move(entry));
    return true;
}

const DriveEntry* DriveMap::find(std::string_view name) const
{
    const std::string canonical = canonicalName(name);
    for (const DriveEntry& entry : m_drives) {
        if (!entry.name.empty() && entry.name == canonical)
            return &entry;
    }
    return nullptr;
}

std::optional<char> DriveMap::pinnedLetter(std::string_view node) const
{
    for (const DrivePin& pin : m_pins) {
        if (pin.node == node)
            return pin.letter;
    }
    return std::nullopt;
}

bool DriveMap::letterTaken(char letter) const
{
    letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    for (const DrivePin& pin : m_pins) {
        if (pin.letter == letter)
            return true;
    }
    const std::string name = std::string(1, letter) + ":";
    for (const DriveEntry& entry : m_drives) {
        if (entry.name == name)
            return true;
    }
    return false;
}
