#pragma once
#include "ItemList.h"
#include "String.h"

// One plug-in device provider inside the service; its name is the prefix of its devices' names.
class iScsiPlugin : public ListItem {
public:
    explicit iScsiPlugin(const String& name) : m_name(name) {}

    const String& name() const { return m_name; }
    // A control request of the control protocol; true when the provider did it.
    virtual bool controlRequest(ItemList& request, ItemList& reply) = 0;

private:
    String m_name;
};
