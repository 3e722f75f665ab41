#pragma once
#include <mutex>

#include "VirtualDrive.h"

// The SBC personality: a disk over a raw file, 512-byte blocks, every block mapped. Beyond the
// common commands: READ CAPACITY(16), WRITE(6/10/12/16), WRITE AND VERIFY(10/12/16),
// VERIFY(10/12/16), WRITE SAME(10/16) without UNMAP, ORWRITE(16), PRE-FETCH(10/16),
// SYNCHRONIZE CACHE(10/16), GET LBA STATUS, REPORT SUPPORTED OPERATION CODES, VPD page 0xB0;
// mode pages 0x08, 0x0A. A read-only disk answers writes with DATA PROTECT 7/0x27/0x00.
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
    uint16_t commandSetVersion() const override;

private:
    bool serviceActionIn(Request& request);
    void readCapacity16(Request& request);
    void getLbaStatus(Request& request);
    void reportOperationCodes(Request& request);
    // The checks every write makes; false with the sense set when the write cannot go on.
    bool writable(Request& request, uint64_t lba, uint64_t count);
    void writeCommand(Request& request);
    void writeSame(Request& request);
    void orWrite(Request& request);
    void preFetch(Request& request);
    void synchronizeCache(Request& request);

    std::mutex m_orWriteLock;   // one read-modify-write at a time
};
