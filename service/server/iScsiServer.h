#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <netinet/in.h>

#include "ConfActions.h"
#include "CritSection.h"
#include "Configuration.h"
#include "DataBufferBudget.h"
#include "EngineLink.h"
#include "Handle.h"
#include "HostAddresses.h"
#include "ItemList.h"
#include "LineRateLimit.h"
#include "LoginAdmission.h"
#include "NotifyLibrary.h"
#include "ServerControl.h"
#include "ServerLink.h"
#include "String.h"

class ConfCommand;
class ConfTokenizer;
class DeviceSource;
class iScsiDevice;
class iScsiPlugin;
class iScsiTarget;
class iScsiConnection;
class iScsiSession;

// Holds the iSCSI engine together: sessions, devices, TSIHs, the portal listeners and
// the count of live connections and sessions that shutdown waits for.
class iScsiServer final : public ServerLink, public EngineLink, public ServerControl, public ConfActions {
public:
    static constexpr int MaxListenSockets = 64;
    static constexpr int MaxPortals = 16;
    static constexpr int SendTargetsBufferSize = 8192;

    explicit iScsiServer(const String& configFileName);
    ~iScsiServer();
    iScsiServer(const iScsiServer&) = delete;
    iScsiServer& operator=(const iScsiServer&) = delete;

    void stop() override;
    // Reads the configuration file and applies its settings; applyConfig applies the rest
    // (devices, permissions, ...) once the run holds the single-instance lock.
    bool readConfig();
    void applyConfig();
    void detachAllTargets();

    bool addSession(iScsiSession* session) override;
    void removeSession(iScsiSession* session) override;
    void removeConnection(iScsiConnection* connection) override;
    void addDevice(iScsiDevice* device) override;
    void removeDevice(iScsiDevice* device) override;
    void deleteDevice(iScsiDevice* device) override;

    // The first plug-in whose prefix begins the name, without regard to case.
    iScsiPlugin* findPlugin(const String& name);
    iScsiTarget* findTarget(const String& name) override;
    iScsiDevice* findDevice(const String& name);
    // The device with this id that is still registered, or null; the caller holds the lock.
    iScsiDevice* findDeviceById(uint64_t deviceId) const;
    bool checkAccess(const String& initiatorName, const String& deviceName) override;
    void notify(int event, const String& text);

    void listenConnections(const String& address, int port);
    void listenConnectionsMultiple(const String* addresses, const int* ports, int count);
    int sendTargets(iScsiSession* session, const String& value, uint8_t* buffer, int size) override;
    bool getLocalAddress(uint32_t address) override;
    // The machine's own addresses, for "0.0.0.0" and the local-address test.
    void setHostAddresses(HostAddressSource& source) { m_hostAddresses = &source; }

    CritSection& lock() override { return m_lock; }
    const ItemList& sessions() const override { return m_sessions; }
    Configuration& configuration() { return m_config; }
    String hostName() const override { return m_hostName; }
    bool checkDevice(iScsiDevice* device) override;

    // iSNS (iScsiServerIsns.cpp): the configured servers, each with its own ordered worker.
    void setIsnsServer(const String& host, int port) override;
    void registerIsns(const String& targetName, const String& deviceName) override;
    void deregisterIsns(const String& targetName) override;
    void setNotificationSink(std::function<void(int, const String&)> sink) { m_notificationSink = std::move(sink); }

    // Server commands (ServerCommands.cpp): 0 done, 1 missing or malformed argument, 2 refused.
    int add(ConfCommand& command, String& message, int flag) override;
    int remove(uint64_t deviceId, ConfCommand& command, String& message);
    int updateDevice(uint64_t deviceId, ConfCommand& addCommand, ConfCommand& update, String& message);
    int disconnectInitiator(uint64_t deviceId, ConfCommand& command, String& message);
    int removeFromTargetRefusedList(uint64_t deviceId, ConfCommand& command, String& message);
    int list(ConfCommand& command, String& message);
    int statistics(ConfTokenizer& tokenizer, ItemList& reply, String& message);
    int setVariable(ConfTokenizer& tokenizer, ItemList& reply, String& message);
    int getVariable(ConfTokenizer& tokenizer, ItemList& reply, String& message);
    int allow(ConfCommand& command, String& message, int flag) override;
    int addNotification(ConfCommand& command, String& message) override;
    // Loads the providers its options name: each option's name is a prefix, its value the
    // provider's path (relative to HomeDirectory) and the fields after it.
    int addPlugin(ConfCommand& command, String& message) override;
    int shutdownCommand(String& message);
    // Re-adds the target's device with its pending update once no session uses the target;
    // the caller holds the server lock.
    void applyPendingUpdate(iScsiTarget* target) override;

    // Device discovery (DeviceDiscovery.cpp).
    void setDeviceSource(DeviceSource* source) { m_deviceSource = source; }
    // The run sequence's discovery step, driven by AutoExportDevices and AutoExportMode.
    void discoverDevices();
    void refreshDeviceList(bool complete);
    bool tryToAddDevice(const String& path);
    // With wrap, each device becomes the file of a new "Tarnel%d" device of the image provider.
    bool autoExport(const String& types, bool readOnly, bool wrap = false);
    uint32_t OnDeviceInterfaceChange(uint32_t eventType, void* eventData) override;
    uint32_t OnDeviceHandleChange(uint32_t eventType, void* eventData) override;

    const ItemList& allowList() const override { return m_allowList; }
    const ItemList& devices() const override { return m_devices; }
    const ItemList& plugins() const { return m_plugins; }

    LoginAdmission& logins() override { return m_logins; }
    LogonThrottle& chapThrottle() override { return m_chapThrottle; }
    DataBufferBudget& dataBuffers() override { return m_dataBuffers; }

private:
    static constexpr int RefusalLineBurst = 10;
    static constexpr int64_t RefusalLineIntervalMs = 1000;

    iScsiDevice* createDevice(const String& name, ItemList&& parameters);
    void reattachUnavailable();
    // "Tarnel<number>" with the first number from `number` on that no device has.
    String freeWrapName(int& number);
    // Keeps a refused record's device closed to every login.
    void closeDevice(const String& device, const String& reason);
    void closeNotifications();

    // Lets the registrations already queued to these servers finish, within a bound.
    static void finishIsns(ItemList& isnsServers);
    bool acceptOne(int listenSocket, const char* acceptedText);
    void logLimits();
    bool refusalLineAllowed();
    void logRefusal(const sockaddr_in& peer, const PeerAdmission::Entry& entry);
    void logRoomMade(const sockaddr_in& peer, uint32_t from);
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
    // Held through a rescan, never with the server lock taken first.
    std::mutex m_rescanLock;
    uint16_t m_tsih = 1;
    ItemList m_sessions;
    ItemList m_devices;
    ItemList m_plugins;
    Configuration m_config;
    ItemList m_allowList;
    ItemList m_isnsServers;
    // Started before the notifications open their channels and ended after they closed them.
    NotifyLibraryUse m_notifyLibrary;
    ItemList m_notifications;
    DeviceSource* m_deviceSource = nullptr;
    HostAddressSource* m_hostAddresses = &systemHostAddresses();
    std::function<void(int, const String&)> m_notificationSink;
    LoginAdmission m_logins;
    LogonThrottle m_chapThrottle{LogonThrottle::WideAddresses};
    std::mutex m_refusalLock;
    LineRateLimit m_refusalLines{RefusalLineBurst, RefusalLineIntervalMs};
    DataBufferBudget m_dataBuffers;
};
