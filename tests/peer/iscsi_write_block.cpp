// Writes one block of 0xAA at LBA 0 through libiscsi and prints how the target answered:
// "GOOD", or "CHECK CONDITION <key>/<asc>/<ascq>" in hex.
// Usage: iscsi_write_block <iscsi-url>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "LibiscsiSession.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: iscsi_write_block <iscsi-url>\n");
        return 2;
    }
    LibiscsiSession session("iscsi_write_block", "iqn.2026-12.example.test:writer", argv[1]);
    if (!session.ok())
        return 1;
    std::vector<uint8_t> block(512, 0xAA);
    scsi_task* task = nullptr;
    // The first command may meet the drive's power-on unit attention.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (task)
            scsi_free_scsi_task(task);
        task = iscsi_write10_sync(session.context(), session.lun(), 0, block.data(), uint32_t(block.size()), 512, 0, 0, 0, 0, 0);
        if (!task || task->status != SCSI_STATUS_CHECK_CONDITION || task->sense.key != SCSI_SENSE_UNIT_ATTENTION)
            break;
    }
    if (!task) {
        std::fprintf(stderr, "iscsi_write_block: %s\n", iscsi_get_error(session.context()));
        return 1;
    }
    printScsiAnswer(*task);
    scsi_free_scsi_task(task);
    return 0;
}
