#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "iScsiDevice.h"

class ProviderDevice;
class iScsiPlugin;

// A device of a plug-in provider, exported like a local one: every operation goes to the
// provider through its iScsiPlugin, and requests end through the provider's completion call.
class iScsiSscDevice final : public iScsiDevice {
public:
    iScsiSscDevice(ServerLink* server, iScsiPlugin* plugin, const String& name, ItemList&& parameters);
    ~iScsiSscDevice() override;

    int kind() const override { return PluginKind; }
    bool getDeviceInfo(ItemList& items, String& text) override;
    bool open() override;
    void close() override;
    bool registerSession(SessionLink* session) override;
    void unregisterSession(SessionLink* session) override;
    void prepare(ScsiTaskLink& task) override;
    void dispatch(ScsiTaskLink& task) override;
    void complete(ScsiTaskLink& task) override;
    bool control(ItemList& request, ItemList& reply) override;

    iScsiPlugin* plugin() const { return m_plugin; }

private:
    // The provider's device while this one is open, else null.
    std::shared_ptr<ProviderDevice> current() const;

    iScsiPlugin* m_plugin;
    mutable std::mutex m_deviceLock;
    std::shared_ptr<ProviderDevice> m_device;
    uint32_t m_count = 0;
};
