#pragma once
#include "IsnsAddress.h"
#include "IsnsPdu.h"
#include "UniqueFd.h"

// The TCP connection to one iSNS server; every wait on it is bounded.
class IsnsTransport {
public:
    static constexpr int ConnectTimeoutMs = 5000;
    static constexpr int ReceiveTimeoutSeconds = 5;

    // 0, 2 (not a dotted IPv4 address), 3 (no socket) or 4 (the connect failed or timed out).
    int connect(const IsnsAddress& server);
    void disconnect() { m_socket.reset(); }
    bool send(const IsnsPdu& pdu);
    // One response PDU: refused when it carries an authentication block or does not fit.
    bool receive(IsnsPdu& pdu);

private:
    bool receiveAll(uint8_t* data, size_t length);

    UniqueFd m_socket;
};
