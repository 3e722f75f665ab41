#include "PeerLineBudget.h"

namespace {

// A login writes at a few dozen sites, but its entries are at rest again within seconds and
// give their places up: four places an address hold the sites of many logins at once.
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
    LineRateLimit& siteLines = m_sites.linesOf({address, site}, nowMs, sitePlaced);
    LineRateLimit& addressLines = m_addresses.linesOf({address, nullptr}, nowMs, addressPlaced);
    Verdict verdict;
    // No limit spends on a line that another refuses; the site's limit counts it, so the table
    // of addresses holds no count.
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
