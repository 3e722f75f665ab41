#include "PeerLineBudget.h"

namespace {

// An address causes lines at a few dozen sites.
constexpr size_t SitesPerAddress = 4;

}

PeerLineBudget::PeerLineBudget(size_t addresses, const Limits& limits)
    : m_sites(addresses * SitesPerAddress, limits.sitePerAddress), m_addresses(addresses, limits.perAddress),
      m_allAddresses(limits.allAddresses.burst, limits.allAddresses.intervalMs)
{
}

PeerLineBudget::Verdict PeerLineBudget::allow(uint32_t address, const void* site, int64_t nowMs)
{
    bool sitePlaced, addressPlaced;
    // Refusals are counted by site, so the table of addresses holds no count.
    LineRateLimit& siteLines = m_sites.linesOf({address, site}, nowMs, sitePlaced);
    LineRateLimit& addressLines = m_addresses.linesOf({address, nullptr}, nowMs, addressPlaced);
    Verdict verdict;
    // No limit spends on a line that another refuses; the site's limit counts it.
    if (!siteLines.hasRoom(nowMs) || !addressLines.hasRoom(nowMs) || !m_allAddresses.hasRoom(nowMs)) {
        siteLines.refuse();
        return verdict;
    }
    siteLines.allow(nowMs);
    addressLines.allow(nowMs);
    m_allAddresses.allow(nowMs);
    verdict.write = true;
    if (sitePlaced)
        verdict.leftOut = siteLines.takeSuppressed();
    verdict.othersLeftOut = m_sites.takeOthersLeftOut();
    return verdict;
}
