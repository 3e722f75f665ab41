#include "PendingRejects.h"

#include <cstring>

bool PendingRejects::add(const uint8_t* bhs, uint8_t reason)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.size() >= Bound) {
        m_room.reset();
        return false;
    }
    Reject& reject = m_queue.emplace_back();
    std::memset(reject.header, 0, BhsLength);
    RejectBhs& header = pduHeader<RejectBhs>(reject.header);
    header.opcode = OpReject;
    header.flags = PduFinalBit;
    header.reason = reason;
    header.dataSegmentLength = BhsLength;
    header.itt = ReservedTag;
    std::memcpy(reject.rejected, bhs, BhsLength);
    return true;
}

void PendingRejects::take(std::vector<Reject>& out)
{
    std::lock_guard<std::mutex> guard(m_lock);
    out.clear();
    out.swap(m_queue);
    m_room.set();
}
