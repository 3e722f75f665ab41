#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "HalvexProvider.h"
#include "ItemList.h"
#include "ProviderLibrary.h"
#include "String.h"

struct SscRequest;
class iScsiDevice;
class ServerLink;
class SessionLink;

// One plug-in device provider inside the service: its entry points, and the service's strings,
// lists and requests turned into the plain arrays and texts the provider takes, and back.
class iScsiPlugin : public ListItem {
public:
    // `name` is the prefix of its devices' names.
    iScsiPlugin(ServerLink* server, const String& name, std::unique_ptr<ProviderLibrary> library);

    const String& name() const { return m_name; }
    const String& typeName() const { return m_typeName; }
    // Whether the provider gives the data buffers (it has both buffer entry points).
    bool hasBuffers() const { return m_table.allocateBuffers && m_table.freeBuffers; }
    virtual void describe(ItemList& items, String& text);

    uint32_t create(HxDevice* device, const String& name, const ItemList& parameters);
    uint32_t close(HxDevice device);
    uint32_t registerSession(HxDevice device, const SessionLink& session);
    uint32_t unregisterSession(HxDevice device, const SessionLink& session);
    uint32_t allocateBuffers(HxDevice device, SscRequest& request);
    uint32_t dispatch(HxDevice device, SscRequest& request, HxCompletion complete, void* context);
    uint32_t freeBuffers(HxDevice device, SscRequest& request);
    uint32_t getDeviceInfo(HxDevice device, String& name, ItemList& items);
    uint32_t enumerateDevices(bool rescan);
    uint32_t controlRequest(HxDevice device, const ItemList& request, ItemList& reply);

private:
    void addNewDevice(const String& name, ItemList&& parameters);
    bool registered(const String& name) const;
    void removeUnreported(const std::vector<String>& noted);

    ServerLink* m_server;
    String m_name;
    std::unique_ptr<ProviderLibrary> m_library;
    const HxProviderTable& m_table;
    String m_typeName;
};
