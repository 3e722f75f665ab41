#pragma once
#include "VirtualDrive.h"

// The MMC personality: a CD-ROM or DVD-ROM drive over an ISO image, 2048-byte blocks, one data
// track in one complete session. Beyond the common commands: READ TOC/PMA/ATIP (formats 0, 1,
// 2; LBA and MSF), GET CONFIGURATION, GET EVENT STATUS NOTIFICATION (media class, polled),
// READ DISC INFORMATION, READ TRACK INFORMATION, VERIFY(10); mode pages 0x08, 0x0A, 0x2A.
class VirtualCdDrive : public VirtualDrive {
public:
    static constexpr uint32_t BlockSize = 2048;

    VirtualCdDrive(const DriveEntry& entry, uint8_t port, uint8_t index);

    // The GET CONFIGURATION profile of the loaded medium: 0x08 CD-ROM, 0x10 DVD-ROM, 0 none.
    uint16_t currentProfile() const;

protected:
    bool dispatch(Request& request) override;
    bool modePage(uint8_t code, ModePage& page) const override;
    const uint8_t* modePageList() const override;
    uint16_t commandSetVersion() const override;

private:
    void readToc(Request& request);
    void getConfiguration(Request& request);
    void eventStatus(Request& request);
    void discInformation(Request& request);
    void trackInformation(Request& request);
};
