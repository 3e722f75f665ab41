#pragma once
#include <cstdint>
#include <functional>
#include <netinet/in.h>

#include "CritSection.h"
#include "Configuration.h"
#include "Handle.h"
#include "ItemList.h"
#include "ServerLink.h"
#include "String.h"

class iScsiDevice;
class iScsiTarget;
class iScsiConnection;
class iScsiSession;

// Holds the iSCSI engine together: sessions, devices, TSIHs, the portal listeners and
// the count of live connections and sessions that shutdown waits for.
class iScsiServer : public ServerLink {
public:
    static constexpr int MaxListenSockets = 64;
    static constexpr int MaxPortals = 16;
    static constexpr int SendTargetsBufferSize = 8192;

    explicit iScsiServer(const String& configFileName);
    ~iScsiServer();
    iScsiServer(const iScsiServer&) = delete;
    iScsiServer& operator=(const iScsiServer&) = delete;

    void stop();
    void detachAllTargets();

    void addSession(iScsiSession* session);
    void removeSession(iScsiSession* session);
    void removeConnection(iScsiConnection* connection);
    void addDevice(iScsiDevice* device);
    void removeDevice(iScsiDevice* device);

    iScsiTarget* findTarget(const String& name);
    iScsiDevice* findDevice(const String& name);
    bool checkAccess(const String& initiatorName, const String& deviceName);
    void notify(int event, const String& text);

    void listenConnections(const String& address, int port);
    void listenConnectionsMultiple(const String* addresses, const int* ports, int count);
    int sendTargets(iScsiSession* session, const String& value, uint8_t* buffer, int size);
    bool getLocalAddress(uint32_t address);

    CritSection& lock() { return m_lock; }
    // Walks the sessions; the caller holds the server lock.
    const ItemList& sessions() const { return m_sessions; }
    Configuration& configuration() { return m_config; }
    String hostName() const override { return m_hostName; }
    bool checkDevice(iScsiDevice* device) override;
    void setNotificationSink(std::function<void(int, const String&)> sink) { m_notificationSink = std::move(sink); }

    CountedEvent SessionCounter{0};

private:
    bool acceptOne(int listenSocket, const char* acceptedText);
    bool appendRecord(uint8_t* buffer, int size, int& used, const String& record);
    int appendAddresses(uint8_t* buffer, int size, int& used);

    String m_hostName;
    String m_address;
    int m_port = 0;
    Event m_listenStop{true, false};
    sockaddr_in m_sockAddr{};
    int m_listenCount = 0;
    int m_listenSet[MaxListenSockets] = {};
    sockaddr_in m_portalAddrs[MaxPortals] = {};
    CritSection m_lock;
    uint16_t m_tsih = 1;
    ItemList m_sessions;
    ItemList m_devices;
    Configuration m_config;
    std::function<void(int, const String&)> m_notificationSink;
};
