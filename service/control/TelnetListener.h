#pragma once
#include <netinet/in.h>

#include "CritSection.h"
#include "Handle.h"
#include "ItemList.h"
#include "String.h"

class iScsiServer;

// Accepts control connections on a thread of its own and owns them until it is stopped.
class TelnetListener {
public:
    // Starts listening at once.
    TelnetListener(iScsiServer& server, const String& interface, int port);
    ~TelnetListener();
    TelnetListener(const TelnetListener&) = delete;
    TelnetListener& operator=(const TelnetListener&) = delete;

    void stop();
    void deleteConnections();

    iScsiServer& server() { return m_server; }
    // Set once the listener stops: every connection polls it too.
    Event& stopEvent() { return m_stop; }
    // Connections in the list, ended ones included; under the listener lock.
    int connectionCount();

private:
    static uint32_t threadEntry(void* parameter);
    void listenConnections();
    // False when the loop must end.
    bool acceptOne(int listenSocket);
    // Ended connections leave the list as new ones come in.
    void reapConnections();

    iScsiServer& m_server;
    String m_interface;
    int m_port;
    Event m_stop{true, false};
    Thread m_thread;
    CritSection m_lock;
    ItemList m_connections;
};
