#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The drive map: a small text file that declares virtual drives and pins real optical drives
// to drive letters. It is the file named by HALVEX_DRIVES, else drives.conf in the program's
// folder; neither present means an empty map.
//
// One declaration a line; blanks separate the fields; a field may be written in double quotes
// (for paths with blanks); # starts a comment where a field could start.
//
//   <name> <kind> <image> [option ...]    a virtual drive
//   <letter> real /dev/srN                pins a real optical drive to a letter
//   port <number>                         the virtual SCSI port's number (default 100)
//
// name    "E:" (letters C: to Z:) for cdrom and dvdrom, "PhysicalDriveN" (N 0 to 31) for disk,
//         or "-" for an unclaimed drive: no name opens it, the virtual port's inquiry lists it
//         as not claimed and it is reached through the port by its target id.
// kind    cdrom (MMC, CD-ROM medium), dvdrom (MMC, DVD-ROM medium), disk (SBC), real.
// image   the ISO image or raw disk file; relative paths are relative to the map's folder.
//         "-" with nomedium: an empty drive. It is opened with the drives, not when the map
//         is read: one that cannot be opened leaves out its own drive only.
// options readonly                  a disk's image is opened read-only and writes get DATA
//                                   PROTECT (CD/DVD images are always opened read-only)
//         nomedium                  the drive starts without a medium (2/0x3A/0x00)
//         recorder[=list]           recorder capabilities; list of cdr, cdrw, dvdr, dvdram,
//                                   dvdplusrw, dvdplusr (comma-separated); bare: all of them
//         limits=0|small|large      adapter limits: none reported (0), 32 KiB (below the
//                                   service's minimum buffer), 16 MiB; default 1 MiB
//         fail[=opcode]             every call (or calls with that opcode) fails as a call
//         check=opcode[:k/asc/ascq] that opcode gets CHECK CONDITION with this sense
//                                   (default 4/0x44/0x00); may be given several times
// Numbers are decimal or 0x hexadecimal.
//
// Errors name the file and the line; loading stops at the first error.

enum class DriveKind { CdRom, DvdRom, Disk };

enum class DriveLimits { Normal, Zero, Small, Large };

// Recorder capabilities, one bit each.
enum RecorderBits : uint32_t {
    RecorderCdR = 0x01,
    RecorderCdRw = 0x02,
    RecorderDvdR = 0x04,
    RecorderDvdRam = 0x08,
    RecorderDvdPlusRw = 0x10,
    RecorderDvdPlusR = 0x20,
    RecorderAll = 0x3F,
};

struct ForcedCheck {
    uint8_t opcode = 0;
    uint8_t senseKey = 4;
    uint8_t asc = 0x44;
    uint8_t ascq = 0;
};

// One virtual drive line.
struct DriveEntry {
    std::string name;        // canonical: "E:", "PhysicalDrive1"; empty for an unclaimed drive
    DriveKind kind = DriveKind::CdRom;
    std::string image;       // resolved path; empty for an empty drive
    bool readOnly = false;
    bool noMedium = false;
    uint32_t recorder = 0;   // RecorderBits
    DriveLimits limits = DriveLimits::Normal;
    bool failAll = false;
    std::vector<uint8_t> failOpcodes;
    std::vector<ForcedCheck> checks;
    int line = 0;
};

// One real optical drive pinned to a letter.
struct DrivePin {
    char letter = 0;         // 'C' to 'Z'
    std::string node;        // "/dev/srN"
    int line = 0;
};

class DriveMap {
public:
    static constexpr const char* EnvName = "HALVEX_DRIVES";
    static constexpr const char* FileName = "drives.conf";
    static constexpr uint8_t DefaultPort = 100;

    // Finds and reads the map (HALVEX_DRIVES, else <programFolder>/drives.conf). False with
    // error() on a file that cannot be read or a bad line; a missing drives.conf is no error.
    bool load(const std::string& programFolder);
    // Reads the map from one file.
    bool loadFile(const std::string& path);
    // Parses map text; relative image paths are taken from baseFolder; origin names the
    // text in error messages.
    bool parse(std::string_view text, const std::string& baseFolder, const std::string& origin);

    const std::string& error() const { return m_error; }
    const std::string& path() const { return m_path; }   // the file read, empty if none
    const std::string& origin() const { return m_origin; }   // what the last text parsed came from
    uint8_t port() const { return m_port; }
    const std::vector<DriveEntry>& drives() const { return m_drives; }   // in map order
    const std::vector<DrivePin>& pins() const { return m_pins; }

    // The virtual drive of that name (case-insensitive; also "\\.\E:" and "\\.\PhysicalDrive1").
    const DriveEntry* find(std::string_view name) const;
    // The letter pinned to a real node ("/dev/sr0"), if any.
    std::optional<char> pinnedLetter(std::string_view node) const;
    // Whether a virtual drive or a pin holds the letter.
    bool letterTaken(char letter) const;

    // The canonical map name of a device name: "e:" and "\\.\E:" give "E:", "\\.\physicaldrive1"
    // gives "PhysicalDrive1"; anything else is returned as it is.
    static std::string canonicalName(std::string_view name);

private:
    bool parseLine(std::string_view line, int number);
    bool fail(int line, const std::string& text);
    void clear();

    std::vector<DriveEntry> m_drives;
    std::vector<DrivePin> m_pins;
    uint8_t m_port = DefaultPort;
    std::string m_path;
    std::string m_origin;
    std::string m_baseFolder;
    std::string m_error;
    bool m_portSet = false;
};
