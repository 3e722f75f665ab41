#pragma once
#include <cstdint>

#include "IsnsAddress.h"
#include "IsnsRecord.h"
#include "IsnsTransport.h"

// A client of one iSNS server that registers iSCSI target nodes. Each call sends one request
// (two for the entity) and waits for its response. Results: 0 done, 1 sending or receiving
// failed, 2 the response's status was not 0 (see lastStatus), 3 the answer was no response.
class IsnsClient {
public:
    IsnsClient(const char* host, uint16_t port);

    // 0, 2 (not a dotted IPv4 address), 3 (no socket) or 4 (the connect failed).
    int connect();
    void disconnect();
    // Deregisters the record's entity, then registers it anew with the record's node and portal.
    int registerEntity(const IsnsRecord& record);
    // Adds the record's node to the entity; `registeredName` is a node registered before.
    int registerNode(const char* registeredName, const IsnsRecord& record);
    int deregisterNode(const char* name);
    int addPortals(const IsnsRecord& record, const char* portals);

    int32_t lastStatus() const { return m_lastStatus; }

private:
    int exchange(IsnsPdu& pdu);

    IsnsAddress m_server;
    uint16_t m_transactionId = 0;
    int32_t m_lastStatus = 0;
    IsnsTransport m_transport;
};
