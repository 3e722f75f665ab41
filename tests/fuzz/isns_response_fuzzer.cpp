// The iSNS client's reading of responses, as a server reaches it: each input is the byte stream
// an iSNS server sends on the one loopback connection over which the client registers an entity,
// a further node and further portals and deregisters a node; the stream ends after the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "IsnsClient.h"
#include "PlaybackServer.h"
#include "PrivateLoopback.h"

namespace {

constexpr size_t HeaderSize = 12;
constexpr size_t PayloadLimit = 16384 - HeaderSize;
constexpr uint8_t AuthenticationFlag = 0x20;
constexpr uint16_t ResponseBit = 0x8000;

struct Answer {
    int result;
    int32_t status;
};

// The server's stream taken apart as the PDU framing of RFC 4171 says, one response per request.
class ResponseStream {
public:
    ResponseStream(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // What an exchange must make of the next response: only a whole response PDU whose status
    // reads 0 is a success, and a PDU the client refuses leaves its payload on the stream.
    Answer next()
    {
        if (m_size - m_at < HeaderSize)
            return broken();
        const uint8_t* header = m_data + m_at;
        m_at += HeaderSize;
        size_t length = size_t(header[4]) << 8 | header[5];
        if ((header[6] & AuthenticationFlag) || length > PayloadLimit)
            return {1, -1};
        if (m_size - m_at < length)
            return broken();
        const uint8_t* payload = m_data + m_at;
        m_at += length;
        if (!((header[2] << 8 | header[3]) & ResponseBit))
            return {3, -1};
        if (length < 4)
            return {2, -1};
        int32_t status = int32_t(uint32_t(payload[0]) << 24 | uint32_t(payload[1]) << 16 |
                                 uint32_t(payload[2]) << 8 | payload[3]);
        return {status != 0 ? 2 : 0, status};
    }

private:
    Answer broken()
    {
        m_at = m_size;
        return {1, -1};
    }

    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

IsnsRecord record(const char* name)
{
    IsnsRecord r;
    r.portalAddress.kind = IsnsAddressKind::Ipv4;
    r.portalAddress.ipv4 = 0xC0000202;
    r.portalPort = 3260;
    IsnsRecord::copyText(r.entityId, "Halvex iSCSI Target fuzz:3260");
    IsnsRecord::copyText(r.name, name);
    IsnsRecord::copyText(r.alias, "E:");
    return r;
}

void check(const char* request, int result, int32_t status, const Answer& expected)
{
    if (result == expected.result && status == expected.status)
        return;
    std::fprintf(stderr, "%s: result %d and status %d where the response says %d and %d\n", request, result, status,
                 expected.result, expected.status);
    std::abort();
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enterPrivateLoopback();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char First[] = "iqn.2026-12.example.halvex:fuzz.spti:cddvd.e";
    static const char Second[] = "iqn.2026-12.example.halvex:fuzz.spti:cddvd.f";
    static PlaybackServer* server = new PlaybackServer;
    IsnsClient client("127.0.0.1", server->play(data, size));
    ResponseStream responses(data, size);
    if (client.connect() != 0) {
        std::fprintf(stderr, "no connection to the loopback server\n");
        std::abort();
    }
    int result = client.registerEntity(record(First));
    responses.next();
    check("entity registration", result, client.lastStatus(), responses.next());
    result = client.registerNode(First, record(Second));
    check("node registration", result, client.lastStatus(), responses.next());
    result = client.addPortals(record(First), "192.0.2.3:3260,192.0.2.4:3260");
    check("portal registration", result, client.lastStatus(), responses.next());
    result = client.deregisterNode(Second);
    check("node deregistration", result, client.lastStatus(), responses.next());
    client.disconnect();
    server->finish();
    return 0;
}
