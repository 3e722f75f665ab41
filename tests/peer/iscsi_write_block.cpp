// Writes one block of 0xAA at LBA 0 through libiscsi and prints how the target answered:
// "GOOD", or "CHECK CONDITION <key>/<asc>/<ascq>" in hex.
// Usage: iscsi_write_block <iscsi-url>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: iscsi_write_block <iscsi-url>\n");
        return 2;
    }
    iscsi_context* iscsi = iscsi_create_context("iqn.2026-12.example.test:writer");
    iscsi_url* url = iscsi_parse_full_url(iscsi, argv[1]);
    if (!url)
        return 1;
    iscsi_set_targetname(iscsi, url->target);
    iscsi_set_session_type(iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(iscsi, ISCSI_HEADER_DIGEST_NONE);
    if (iscsi_full_connect_sync(iscsi, url->portal, url->lun) != 0) {
        std::fprintf(stderr, "iscsi_write_block: login: %s\n", iscsi_get_error(iscsi));
        return 1;
    }
    std::vector<uint8_t> block(512, 0xAA);
    scsi_task* task = nullptr;
    // The first command may meet the drive's power-on unit attention.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (task)
            scsi_free_scsi_task(task);
        task = iscsi_write10_sync(iscsi, url->lun, 0, block.data(), uint32_t(block.size()), 512, 0, 0, 0, 0, 0);
        if (!task || task->status != SCSI_STATUS_CHECK_CONDITION || task->sense.key != SCSI_SENSE_UNIT_ATTENTION)
            break;
    }
    if (!task) {
        std::fprintf(stderr, "iscsi_write_block: %s\n", iscsi_get_error(iscsi));
        return 1;
    }
    if (task->status == SCSI_STATUS_GOOD)
        std::printf("GOOD\n");
    else
        std::printf("CHECK CONDITION %x/%02x/%02x\n", unsigned(task->sense.key), unsigned(task->sense.ascq >> 8),
                    unsigned(task->sense.ascq & 0xFF));
    scsi_free_scsi_task(task);
    iscsi_logout_sync(iscsi);
    iscsi_destroy_url(url);
    iscsi_destroy_context(iscsi);
    return 0;
}
