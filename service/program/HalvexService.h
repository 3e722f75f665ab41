#pragma once
#include <atomic>
#include <memory>

#include "NtService.h"
#include "ScsiSystem.h"
#include "ServerControl.h"

// The service program's one service class. Its run is the run sequence.
class HalvexService : public NtService {
public:
    explicit HalvexService(ServiceManager& manager = systemServiceManager()) : NtService(manager) {}
    ~HalvexService() override;

    const ServiceInfo& getServiceInfo() const override;
    void printUsage() override;
    int run(int argc, char** argv) override;
    void stop() override;
    void pause() override {}
    void resume() override {}
    void shutdown() override;
    uint32_t OnDeviceEvent(uint32_t eventType, void* eventData) override;

    // The run sequence hands over the server it created; deleteServer ends it. A server handed
    // over after a stop was asked for is stopped at once.
    void setServer(ServerControl* server);
    // A stop or system shutdown was asked for, during the start as well.
    bool stopAsked() const { return m_stopAsked; }
    void deleteServer();

    // Service mode only: disks that arrive or leave reach OnDeviceEvent.
    int registerDeviceNotifications(ScsiSystem& system);
    void closeDeviceNotification();
    void startDetached(int argc, char** argv);

private:
    void stopServer();

    CritSection m_serverLock;
    ServerControl* m_server = nullptr;
    std::atomic<bool> m_stopAsked{false};
    std::unique_ptr<ScsiDiskWatch> m_diskWatch;
};
