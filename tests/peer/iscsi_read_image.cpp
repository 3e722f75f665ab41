// Reads a whole LUN through libiscsi and writes it to standard output, so a peer test can
// compare what crossed the wire with the image it served.
// Usage: iscsi_read_image <iscsi-url> [initiator-name]
//   CHAP as LibiscsiSession.h says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "LibiscsiSession.h"

namespace {

int fail(iscsi_context* iscsi, const char* what)
{
    std::fprintf(stderr, "iscsi_read_image: %s: %s\n", what, iscsi_get_error(iscsi));
    return 1;
}

}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: iscsi_read_image <iscsi-url> [initiator-name]\n");
        return 2;
    }
    const char* initiator = argc > 2 ? argv[2] : "iqn.2026-12.example.test:reader";
    LibiscsiSession session("iscsi_read_image", initiator, argv[1]);
    if (!session.ok())
        return 1;
    iscsi_context* iscsi = session.context();
    const int lun = session.lun();

    scsi_task* task = iscsi_readcapacity10_sync(iscsi, lun, 0, 0);
    if (!task || task->status != SCSI_STATUS_GOOD) {
        // A drive reports its power-on unit attention once; ask again.
        if (task)
            scsi_free_scsi_task(task);
        task = iscsi_readcapacity10_sync(iscsi, lun, 0, 0);
    }
    if (!task || task->status != SCSI_STATUS_GOOD)
        return fail(iscsi, "READ CAPACITY");
    auto* capacity = static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(task));
    uint32_t blocks = capacity->lba + 1;
    uint32_t blockSize = capacity->block_size;
    scsi_free_scsi_task(task);

    const uint32_t chunk = (256 * 1024) / blockSize;
    for (uint32_t lba = 0; lba < blocks; lba += chunk) {
        uint32_t count = blocks - lba < chunk ? blocks - lba : chunk;
        task = iscsi_read10_sync(iscsi, lun, lba, count * blockSize, blockSize, 0, 0, 0, 0, 0);
        if (!task || task->status != SCSI_STATUS_GOOD)
            return fail(iscsi, "READ(10)");
        std::fwrite(task->datain.data, 1, size_t(task->datain.size), stdout);
        scsi_free_scsi_task(task);
    }
    return 0;
}
