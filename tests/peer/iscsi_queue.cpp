// Keeps a queue of READ(10)s and WRITE(10)s, every other one a WRITE, at the given depth through
// libiscsi, which holds back what the target's window does not admit and never retries, and
// prints how the target answered, the most commands the window let out at once and the time:
// "<n> commands of <bytes> at depth <d>: <g> GOOD, <f> TASK SET FULL, <o> other, window <w>, <s> s"
// Usage: iscsi_queue <iscsi-url> <depth> <bytes> <commands> [initiator name]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <vector>

#include "LibiscsiQueue.h"
#include "LibiscsiSession.h"

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: iscsi_queue <iscsi-url> <depth> <bytes> <commands> [initiator name]\n");
        return 2;
    }
    const int depth = std::atoi(argv[2]);
    const uint32_t length = uint32_t(std::strtoul(argv[3], nullptr, 0));
    const int commands = std::atoi(argv[4]);
    const char* name = argc > 5 ? argv[5] : "iqn.2026-12.example.test:queue";
    LibiscsiSession session("iscsi_queue", name, argv[1]);
    if (!session.ok())
        return 1;
    iscsi_context* iscsi = session.context();
    scsi_task* capacity = iscsi_readcapacity10_sync(iscsi, session.lun(), 0, 0);
    if (!capacity || capacity->status != SCSI_STATUS_GOOD) {
        // The first command may meet the drive's power-on unit attention.
        if (capacity)
            scsi_free_scsi_task(capacity);
        capacity = iscsi_readcapacity10_sync(iscsi, session.lun(), 0, 0);
    }
    auto* rc = capacity ? static_cast<scsi_readcapacity10*>(scsi_datain_unmarshall(capacity)) : nullptr;
    if (!rc) {
        std::fprintf(stderr, "iscsi_queue: READ CAPACITY: %s\n", iscsi_get_error(iscsi));
        return 1;
    }
    const uint32_t block = rc->block_size;
    const uint32_t disk = rc->lba + 1;
    scsi_free_scsi_task(capacity);
    const uint32_t blocks = length / block;
    if (!blocks || blocks > disk) {
        std::fprintf(stderr, "iscsi_queue: %u bytes do not fit the disk's blocks\n", length);
        return 2;
    }

    std::vector<uint8_t> data(length, 0x5A);
    QueueCounts counts;
    int window = 0;
    auto start = std::chrono::steady_clock::now();
    while (counts.done < commands) {
        while (counts.sent < commands && counts.sent - counts.done < depth) {
            if (!counts.sendNext(iscsi, session.lun(), data, block, disk)) {
                std::fprintf(stderr, "iscsi_queue: %s\n", iscsi_get_error(iscsi));
                return 1;
            }
        }
        pollfd fd{iscsi_get_fd(iscsi), short(iscsi_which_events(iscsi)), 0};
        if (::poll(&fd, 1, 30000) <= 0) {
            std::fprintf(stderr, "iscsi_queue: no answer for 30 s after %d answers\n", counts.done);
            return 1;
        }
        if (iscsi_service(iscsi, fd.revents) < 0) {
            std::fprintf(stderr, "iscsi_queue: %s\n", iscsi_get_error(iscsi));
            return 1;
        }
        // What the window let out: sent, not answered, and not held back in libiscsi's queue.
        int out = counts.sent - counts.done - iscsi_out_queue_length(iscsi);
        if (out > window)
            window = out;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d commands of %u at depth %d: %d GOOD, %d TASK SET FULL, %d other, window %d, %.2f s\n", commands,
                length, depth, counts.good, counts.taskSetFull, counts.other, window, seconds);
    return 0;
}
