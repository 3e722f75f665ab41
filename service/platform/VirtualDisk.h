#pragma once
#include "VirtualDrive.h"

// The SBC personality: a disk over a raw file, 512-byte blocks. Beyond the common commands:
// READ CAPACITY(16), WRITE(6/10/12/16), SYNCHRONIZE CACHE(10/16), VPD page 0xB0; mode pages
// 0x08, 0x0A. A read-only disk answers writes with DATA PROTECT 7/0x27/0x00.
class VirtualDisk : public VirtualDrive {
public:
    static constexpr uint32_t BlockSize = 512;

    VirtualDisk(const DriveEntry& entry, uint8_t port, uint8_t index);

protected:
    bool dispatch(Request& request) override;
    bool modePage(uint8_t code, ModePage& page) const override;
    uint8_t deviceSpecificParameter() const override;
    const uint8_t* modePageList() const override;
    uint32_t extraVpdPage(uint8_t page, uint8_t (&data)[64]) const override;
    const uint8_t* extraVpdPages() const override;

private:
    void readCapacity16(Request& request);
    void writeCommand(Request& request);
    void synchronizeCache(Request& request);
};
