#pragma once
#include <utility>

#include "ScsiTaskLink.h"
#include "iScsiDevice.h"

// A pass-through device as discovery and the device check see it: kind, type, address, inquiry,
// recorder flags. It moves no data: every request completes at once.
class FakePassThrough : public iScsiDevice {
public:
    FakePassThrough(ServerLink* server, const String& name, const char* type, const String& inquiry, uint8_t targetId,
                    bool burner = false, ItemList&& parameters = ItemList())
        : iScsiDevice(server, name, std::move(parameters)), m_inquiry(inquiry), m_burner(burner)
    {
        m_type = type;
        m_address.length = 8;
        m_address.targetId = targetId;
    }
    int kind() const override { return 1; }
    void describe(ItemList& items, String& text) override
    {
        iScsiDevice::describe(items, text);
        items.append(new ParamItem("ScsiInquiry", m_inquiry));
        if (m_burner)
            items.append(new ParamItem("BurnerFlags", "0x3"));
    }
    bool open() override { return true; }
    void close() override {}
    bool registerSession(SessionLink*) override { return true; }
    void unregisterSession(SessionLink*) override {}
    void prepare(ScsiTaskLink&) override {}
    void dispatch(ScsiTaskLink& task) override { task.dispatchCompleted(); }
    void complete(ScsiTaskLink&) override {}

private:
    String m_inquiry;
    bool m_burner;
};
