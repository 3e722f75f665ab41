#pragma once
#include <netinet/in.h>

#include "ControlLimits.h"
#include "CritSection.h"
#include "Handle.h"
#include "ItemList.h"
#include "LogonThrottle.h"
#include "PeerAdmission.h"
#include "SharedLineRateLimit.h"
#include "String.h"

class iScsiServer;

// Accepts control connections on a thread of its own and owns them until it is stopped.
class TelnetListener {
public:
    // Starts listening at once.
    TelnetListener(iScsiServer& server, const String& interface, int port, const ControlLimits& limits = {});
    // Waits for every connection: one inside a request uses the listener, the server, its device
    // and its provider until the request returns.
    ~TelnetListener();
    TelnetListener(const TelnetListener&) = delete;
    TelnetListener& operator=(const TelnetListener&) = delete;

    // False while a connection's thread still runs (a request at its provider): that connection
    // stays in the list, and waitConnections waits for it.
    bool stop();
    bool deleteConnections();
    // Deletes the connections that end within waitMs; false when one still runs.
    bool waitConnections(uint32_t waitMs);

    iScsiServer& server() { return m_server; }
    // Set once the listener stops: every connection polls it too.
    Event& stopEvent() { return m_stop; }
    // Connections in the list, ended ones included; under the listener lock.
    int connectionCount();

    const ControlLimits& limits() const { return m_limits; }
    // Connections not logged on yet.
    PeerAdmission& logons() { return m_logons; }
    LogonThrottle& throttle() { return m_throttle; }
    // Lines that peers cause before they log on: of connections coming and going, and of
    // refusals, each kind with its own limit so that neither hides the other.
    SharedLineRateLimit& connectionLines() { return m_connectionLines; }
    SharedLineRateLimit& peerLines() { return m_peerLines; }

private:
    static constexpr int PeerLineBurst = 10;
    static constexpr int64_t PeerLineIntervalMs = 1000;

    static uint32_t threadEntry(void* parameter);
    void listenConnections();
    // False when the loop must end.
    bool acceptOne(int listenSocket);
    void logRefusal(const char* peer, int port, const PeerAdmission::Entry& entry);
    // Ended connections leave the list as new ones come in, and once a second.
    void reapConnections();

    iScsiServer& m_server;
    String m_interface;
    int m_port;
    ControlLimits m_limits;
    PeerAdmission m_logons;
    LogonThrottle m_throttle{LogonThrottle::WideAddresses};
    SharedLineRateLimit m_connectionLines{PeerLineBurst, PeerLineIntervalMs};
    SharedLineRateLimit m_peerLines{PeerLineBurst, PeerLineIntervalMs};
    Event m_stop{true, false};
    Thread m_thread;
    CritSection m_lock;
    ItemList m_connections;
};
