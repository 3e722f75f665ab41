#pragma once
#include "DeviceHold.h"
#include "HalvexProvider.h"

class iScsiPlugin;

// A device that a provider has created. The provider closes it when the last owner lets go:
// the plug-in device while it is open, and every request it has prepared until its buffers
// are back, so no handle reaches the provider after its close.
class ProviderDevice final : public DeviceHold {
public:
    ProviderDevice(iScsiPlugin* plugin, HxDevice handle) : m_plugin(plugin), m_handle(handle) {}
    ~ProviderDevice() override;
    ProviderDevice(const ProviderDevice&) = delete;
    ProviderDevice& operator=(const ProviderDevice&) = delete;

    HxDevice handle() const { return m_handle; }
    void complete(ScsiTaskLink& task) override;

private:
    iScsiPlugin* m_plugin;
    HxDevice m_handle;
};
