#pragma once
#include <cstdint>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

// A queue of libiscsi's commands, every other one a WRITE of the same buffer, spread over a
// disk's blocks; libiscsi holds back what the target's window does not admit and never retries,
// so each answer counts as the target gave it.
struct QueueCounts {
    int sent = 0;
    int done = 0;
    int good = 0;
    int taskSetFull = 0;
    int other = 0;

    // Queues the next command of data.size() bytes; null when libiscsi refused it.
    scsi_task* sendNext(iscsi_context* iscsi, int lun, std::vector<uint8_t>& data, uint32_t blockSize,
                        uint32_t diskBlocks)
    {
        const uint32_t length = uint32_t(data.size());
        const uint32_t blocks = length / blockSize;
        uint32_t lba = uint32_t(uint64_t(sent) * blocks % (diskBlocks - blocks + 1));
        scsi_task* task = sent % 2 ? iscsi_write10_task(iscsi, lun, lba, data.data(), length, int(blockSize), 0, 0, 0,
                                                        0, 0, answered, this)
                                   : iscsi_read10_task(iscsi, lun, lba, length, int(blockSize), 0, 0, 0, 0, 0,
                                                       answered, this);
        sent += task != nullptr;
        return task;
    }

    static void answered(iscsi_context*, int, void* commandData, void* privateData)
    {
        auto* counts = static_cast<QueueCounts*>(privateData);
        auto* task = static_cast<scsi_task*>(commandData);
        ++counts->done;
        if (task && task->status == SCSI_STATUS_GOOD)
            ++counts->good;
        else if (task && task->status == SCSI_STATUS_TASK_SET_FULL)
            ++counts->taskSetFull;
        else
            ++counts->other;
        if (task)
            scsi_free_scsi_task(task);
    }
};
