#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DriveMap.h"
#include "ImageFile.h"
#include "ScsiTypes.h"

// A SCSI device emulated in software over an image file: the common part of the MMC drive
// (VirtualCdDrive) and the SBC disk (VirtualDisk). One object stands for one drive from
// power-on to the end of the process; execute() may be called from several threads at once.
//
// Common commands: TEST UNIT READY, REQUEST SENSE, INQUIRY (standard data with version
// descriptors; VPD 0x00, 0x80, 0x83), MODE SENSE(6/10), MODE SELECT(6/10), START STOP UNIT,
// PREVENT ALLOW MEDIUM REMOVAL, READ CAPACITY(10), READ(6/10/12/16). The personalities add their own.
// Every other opcode: CHECK CONDITION 5/0x20/0x00.
class VirtualDrive {
public:
    struct Address {
        uint8_t port = 0;
        uint8_t bus = 0;
        uint8_t target = 0;   // the drive's index in the map
        uint8_t lun = 0;
    };

    struct Identity {
        uint8_t peripheralType = 0;   // 5 CD/DVD, 0 disk
        bool removable = false;
        std::string vendor;
        std::string product;
        std::string revision;
        std::string serial;
        uint32_t busType = 0;         // the storage bus type number (15: file-backed virtual)
    };

    struct Limits {
        uint32_t maxTransferLength = 0;
        uint32_t maxPhysicalPages = 0;
        uint32_t alignmentMask = 0;
    };

    static constexpr uint32_t BusTypeFileBackedVirtual = 15;
    static constexpr uint32_t StandardInquiryLength = 36;
    // The INQUIRY command's standard data: the 36 bytes above, then the version descriptors.
    static constexpr uint32_t FullInquiryLength = 96;

    // Opens the entry's image (checked against its folder when `imageFolders` lists one that its
    // path names) and builds the drive of its kind; null with error set when the image cannot be
    // opened or holds less than one block. `kinds` says what an image outside the folders may be.
    static std::unique_ptr<VirtualDrive> create(const DriveEntry& entry, uint8_t port, uint8_t index,
                                                const std::string& imageFolders, std::string& error,
                                                ImageKinds kinds = ImageKinds::FileOnly);
    virtual ~VirtualDrive();
    VirtualDrive(const VirtualDrive&) = delete;
    VirtualDrive& operator=(const VirtualDrive&) = delete;

    // One pass-through request, answered at once (no time-out applies). cdbLength must be
    // 6 to 16 (else the call fails, as SG_IO does); the CDB is read no further than cdbLength.
    // The drive reads or writes at most `length` bytes of `buffer`, and only in the direction
    // given; reads and writes go straight between the image and `buffer`. A command whose blocks
    // need more than `length` bytes moves what fits (writes: the whole blocks that fit) and
    // reports the rest as its overflow, as a device behind an adapter does; a request longer
    // than the adapter's maximum transfer length (when not 0) fails as a call. The map's fail and
    // check switches act here, before anything else.
    ScsiResult execute(const uint8_t* cdb, uint32_t cdbLength, ScsiDirection direction,
                       void* buffer, uint32_t length);

    const std::string& name() const { return m_entry.name; }   // empty when unclaimed
    bool claimed() const { return !m_entry.name.empty(); }
    DriveKind kind() const { return m_entry.kind; }
    bool readOnly() const { return m_entry.readOnly; }
    uint32_t blockSize() const { return m_blockSize; }
    uint64_t blockCount() const { return m_blocks; }
    const Address& address() const { return m_address; }
    const Identity& identity() const { return m_identity; }
    const Limits& limits() const { return m_limits; }
    // N of "PhysicalDriveN" for a claimed disk.
    std::optional<uint32_t> deviceNumber() const;
    // The standard INQUIRY data, as the virtual port's inquiry lists it.
    void standardInquiry(uint8_t (&data)[StandardInquiryLength]) const;

protected:
    // One request as the personalities see it: a 16-byte CDB (zero past the caller's length),
    // the data-in and data-out areas (length 0 when the direction does not match).
    struct Request {
        explicit Request(ScsiResult& r) : result(r) {}
        uint8_t cdb[16] = {};
        uint8_t* in = nullptr;
        uint32_t inLength = 0;
        const uint8_t* out = nullptr;
        uint32_t outLength = 0;
        ScsiResult& result;
    };

    // A mode page as MODE SENSE returns it (page code byte through the last byte).
    struct ModePage {
        uint8_t bytes[32] = {};
        uint8_t length = 0;
    };

    VirtualDrive(const DriveEntry& entry, uint32_t blockSize, uint8_t port, uint8_t index);

    // The personality's commands; false when it does not know the opcode.
    virtual bool dispatch(Request& request) = 0;
    // Fills a mode page (current values); false when the personality has no such page.
    virtual bool modePage(uint8_t code, ModePage& page) const = 0;
    // The mode pages that page code 0x3F returns, ascending, ended by 0.
    virtual const uint8_t* modePageList() const = 0;
    // The mode parameter header's device-specific byte.
    virtual uint8_t deviceSpecificParameter() const { return 0; }
    // A VPD page beyond 0x00, 0x80 and 0x83 into data; its length, or 0 when there is none.
    virtual uint32_t extraVpdPage(uint8_t page, uint8_t (&data)[64]) const;
    // The pages extraVpdPage() knows, ended by 0.
    virtual const uint8_t* extraVpdPages() const;
    // The version descriptor of the personality's command set (SBC-3, MMC-5).
    virtual uint16_t commandSetVersion() const = 0;

    // Each sets the sense and returns false when the request cannot go on.
    bool checkMedium(Request& request) const;
    bool checkRange(Request& request, uint64_t lba, uint64_t count) const;
    // The bytes of a transfer that fit in room; the rest is the request's overflow.
    static uint64_t fitting(Request& request, uint64_t bytes, uint32_t room);
    void readBlocks(Request& request, uint64_t lba, uint64_t count);
    void writeBlocks(Request& request, uint64_t lba, uint64_t count, bool forceUnitAccess);
    // VERIFY(10/12/16): the medium only (BYTCHK 0) or against the data-out (BYTCHK 1).
    void verifyCommand(Request& request);
    const ImageFile& image() const { return m_image; }
    void synchronize(Request& request);
    // Copies up to min(size, allocation, data-in area) bytes of data as the answer.
    static void answer(Request& request, const uint8_t* data, uint32_t size, uint32_t allocation);
    static void checkCondition(Request& request, uint8_t key, uint8_t asc, uint8_t ascq);

    bool mediumPresent() const { return m_medium.load(); }
    bool removalPrevented() const { return m_prevented.load(); }
    // Takes the pending media event of GET EVENT STATUS NOTIFICATION: 0 none, 2 new, 3 removed.
    uint8_t takeMediaEvent() { return m_mediaEvent.exchange(0); }
    const DriveEntry& entry() const { return m_entry; }

    Identity m_identity;

private:
    bool openImage(const std::string& imageFolders, ImageKinds kinds, std::string& error);
    bool commonCommand(Request& request);
    static bool takesUnitAttention(uint8_t opcode);
    bool forced(uint8_t opcode, ScsiResult& result) const;
    void inquiry(Request& request);
    void vpdPage(Request& request, uint8_t page, uint32_t allocation);
    void requestSense(Request& request);
    void modeSense(Request& request, bool ten);
    void modeSelect(Request& request, bool ten);
    bool checkModePages(Request& request, const uint8_t* list, uint32_t length) const;
    void startStop(Request& request);
    void preventAllow(Request& request);
    void readCapacity10(Request& request);
    void readCommand(Request& request);

    DriveEntry m_entry;
    ImageFile m_image;
    uint64_t m_blocks = 0;
    uint32_t m_blockSize;
    Address m_address;
    Limits m_limits;
    std::atomic<uint8_t> m_unitAttention{0x29};   // pending ASC: 0x29 power-on, 0x28 medium changed
    std::atomic<bool> m_medium{false};
    std::atomic<bool> m_prevented{false};
    std::atomic<uint8_t> m_mediaEvent{0};
};
