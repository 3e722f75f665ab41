#include "LanReply.h"

#include "Trace.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace {

constexpr size_t ReplySize = 12;

uint16_t littleEndian16(const unsigned char* bytes)
{
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

}

bool TakeReply(const unsigned char* datagram, size_t length, uint32_t source,
               const std::vector<uint32_t>& localAddresses, std::vector<ServerEntry>& servers)
{
    if (length < ReplySize || std::memcmp(datagram, "HvBC", 4) != 0 || std::memcmp(datagram + 4, "Resp", 4) != 0) {
        TraceMessage(0, TRACE_ERROR, "ScanLANThread(): invalid reply of %zu bytes", length);
        TraceMessage(0, TRACE_ERROR, "ScanLANThread(): Stopping...");
        return false;
    }
    ServerEntry entry {littleEndian16(datagram + 8), littleEndian16(datagram + 10), source};
    bool known = std::any_of(servers.begin(), servers.end(), [&entry](const ServerEntry& server) {
        return server.address == entry.address && server.port == entry.port;
    });
    bool own = std::find(localAddresses.begin(), localAddresses.end(), source) != localAddresses.end();
    TraceMessage(0, TRACE_INFO, "ScanLANThread(): reply from %08x, ports %u and %u", ntohl(source), entry.port,
                 entry.configPort);
    if (!known && !own)
        servers.push_back(entry);
    return true;
}
