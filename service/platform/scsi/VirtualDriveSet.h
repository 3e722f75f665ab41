#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "DriveMap.h"
#include "VirtualDrive.h"

// The virtual drives of one drive map and the virtual SCSI port they sit on. Drive i of the
// map has the address (port, bus 0, target i, LUN 0), whether or not the drives before it opened.
class VirtualDriveSet {
public:
    // One record of the port's inquiry: what the port lists for each drive on it.
    struct PortDevice {
        uint8_t bus = 0;
        uint8_t target = 0;
        uint8_t lun = 0;
        bool claimed = false;
        uint8_t inquiry[VirtualDrive::StandardInquiryLength] = {};
    };

    // Builds the drives of the map, an image that names a folder of `imageFolders` checked
    // against it. A drive whose image cannot be opened is left out, with a line in leftOut()
    // naming it and why: one image never keeps the others from being served.
    void open(const DriveMap& map, const std::string& imageFolders);

    const std::vector<std::string>& leftOut() const { return m_leftOut; }
    uint8_t port() const { return m_port; }
    // The claimed drive of that name (case-insensitive; "\\.\E:" forms too), or null.
    VirtualDrive* find(std::string_view name) const;
    // The drive at that address on the virtual port, claimed or not, or null.
    VirtualDrive* at(uint8_t bus, uint8_t target, uint8_t lun) const;
    // The port's inquiry: every drive, in target order.
    std::vector<PortDevice> portInquiry() const;
    const std::vector<std::unique_ptr<VirtualDrive>>& drives() const { return m_drives; }

private:
    std::vector<std::unique_ptr<VirtualDrive>> m_drives;
    uint8_t m_port = DriveMap::DefaultPort;
    std::vector<std::string> m_leftOut;
};
