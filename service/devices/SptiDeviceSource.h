#pragma once
#include "DeviceSource.h"

class ScsiSystem;

// The machine's devices through the pass-through layer, exported as iScsiSptiDevice.
class SptiDeviceSource : public DeviceSource {
public:
    explicit SptiDeviceSource(ScsiSystem& system) : m_system(system) {}

    std::vector<String> enumerate() override;
    bool canOpen(const String& path) override;
    iScsiDevice* createDevice(ServerLink* server, const String& path, ItemList&& parameters) override;

private:
    ScsiSystem& m_system;
};
