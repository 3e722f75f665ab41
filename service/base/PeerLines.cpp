#include "PeerLines.h"

#include <arpa/inet.h>
#include <mutex>

#include "Handle.h"

namespace {

struct SharedBudget {
    std::mutex lock;
    PeerLineBudget budget;
};

SharedBudget& budgetOf(int level)
{
    static SharedBudget defaultLines{{}, PeerLineBudget(PeerLineAddresses, DefaultPeerLines)};
    static SharedBudget verboseLines{{}, PeerLineBudget(PeerLineAddresses, VerbosePeerLines)};
    return level >= 2 ? verboseLines : defaultLines;
}

}

bool peerLineAllowed(uint32_t peer, const void* site, int level, LogCategory category)
{
    SharedBudget& shared = budgetOf(level);
    PeerLineBudget::Verdict verdict;
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        verdict = shared.budget.allow(peer, site, monotonicMs());
    }
    if (!verdict.write)
        return false;
    if (verdict.othersLeftOut)
        LOG_ALWAYS(category, "%d lines from other addresses were not logged.", verdict.othersLeftOut);
    if (verdict.leftOut) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &peer, text, sizeof text);
        LOG_ALWAYS(category, "%d lines like the next one from %s were not logged.", verdict.leftOut, text);
    }
    return true;
}
