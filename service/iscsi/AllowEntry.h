#pragma once
#include "ItemList.h"
#include "String.h"

// One 'allow' record: the CHAP credentials of a device (any device when m_device is empty).
class AllowEntry : public ListItem {
public:
    // True when a record with a device name names this device; the caller holds the server lock.
    static bool namesDevice(const ItemList& allowList, const String& device);

    // Id and the non-empty fields as items, and one 'allow' line; the secrets are masked.
    void describe(ItemList& out, String& text) const;

    String m_device;
    String m_chapPeerName;
    String m_chapPeerSecret;
    String m_chapLocalName;
    String m_chapLocalSecret;
    // A refused record of the configuration file: it names its device and authenticates nobody.
    bool m_closed = false;
};
