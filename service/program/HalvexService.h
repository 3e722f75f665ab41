#pragma once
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

    // The run sequence hands over the server it created; deleteServer ends it.
    void setServer(ServerControl* server);
    void deleteServer();

    // Service mode only: disks that arrive or leave reach OnDeviceEvent.
    int registerDeviceNotifications(ScsiSystem& system);
    void closeDeviceNotification();
    void startDetached(int argc, char** argv);

private:
    CritSection m_serverLock;
    ServerControl* m_server = nullptr;
    std::unique_ptr<ScsiDiskWatch> m_diskWatch;
};
