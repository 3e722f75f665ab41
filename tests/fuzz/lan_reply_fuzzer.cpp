// The client's LAN scan on what peers send back to its broadcast: the input is a sequence of
// datagrams, each a source byte (the peer 192.0.2.x), a 16-bit length and its bytes, taken as the
// scan takes each datagram it receives, up to the first that ends the scan or a full list.
#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "LanReply.h"
#include "LanScan.h"

namespace {

constexpr size_t ReceiveSize = 2048;
const std::vector<uint32_t> LocalAddresses = {htonl(0x7F000001), htonl(0xC0000201), htonl(0xC0000202)};

void fail(const char* what, const ServerEntry& entry)
{
    std::fprintf(stderr, "lan scan: %s: %08x port %u\n", what, ntohl(entry.address), entry.port);
    std::abort();
}

bool sameService(const ServerEntry& a, const ServerEntry& b)
{
    return a.address == b.address && a.port == b.port;
}

uint16_t littleEndian16(const uint8_t* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

// A taken datagram adds at most its own service, never a known one or one of the machine's own.
void checkTaken(const std::vector<ServerEntry>& before, const std::vector<ServerEntry>& after,
                const std::vector<uint8_t>& datagram, uint32_t source)
{
    if (after.size() == before.size())
        return;
    const ServerEntry& added = after.back();
    if (after.size() != before.size() + 1 || !std::equal(before.begin(), before.end(), after.begin(), sameService))
        fail("the list changed otherwise than by one service", added);
    if (added.address != source || added.port != littleEndian16(&datagram[8]) ||
        added.configPort != littleEndian16(&datagram[10]))
        fail("a service that is not the reply's", added);
    if (std::find(LocalAddresses.begin(), LocalAddresses.end(), source) != LocalAddresses.end())
        fail("a service on one of the machine's own addresses", added);
    if (std::any_of(before.begin(), before.end(), [&](const ServerEntry& known) { return sameService(known, added); }))
        fail("a service listed twice", added);
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<ServerEntry> servers;
    const size_t maxServers = LanScanSettings().maxServers;
    while (size >= 3 && servers.size() < maxServers) {
        uint32_t source = htonl(0xC0000200 | data[0]);
        size_t length = std::min<size_t>(littleEndian16(data + 1), size - 3);
        // Exactly the bytes received, so a read past the datagram is the sanitizer's.
        std::vector<uint8_t> datagram(data + 3, data + 3 + std::min(length, ReceiveSize));
        data += 3 + length;
        size -= 3 + length;
        std::vector<ServerEntry> before = servers;
        if (!TakeReply(datagram.data(), datagram.size(), source, LocalAddresses, servers))
            break;
        checkTaken(before, servers, datagram, source);
    }
    return 0;
}
