#include "BoundedInitiator.h"

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t timedOut(uint32_t* status)
{
    if (status)
        *status = MORVIK_STATUS_TIMEOUT;
    return MORVIK_ERROR_TIMEOUT;
}

// A caller's text buffer as the call's own copy; none for a null buffer.
struct TextCopy {
    TextCopy(char* out, uint32_t size) : out(out), text(out ? size : 0) {}
    char* Data() { return out ? text.data() : nullptr; }
    uint32_t Size() const { return static_cast<uint32_t>(text.size()); }
    void CopyOut() const
    {
        if (out)
            std::memcpy(out, text.data(), text.size());
    }

    char* out;
    std::vector<char> text;
};

}

CBoundedInitiator::CBoundedInitiator(CInitiator& initiator, std::chrono::milliseconds timeout)
    : m_initiator(initiator), m_boundedThread(std::this_thread::get_id()), m_timeout(timeout)
{
}

bool CBoundedInitiator::Bounded() const
{
    return std::this_thread::get_id() == m_boundedThread;
}

CBoundedInitiator::~CBoundedInitiator()
{
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [this] { return m_running == 0; });
}

bool CBoundedInitiator::Run(std::function<void()> call)
{
    struct State {
        bool done = false;
        bool late = false;
    };
    auto state = std::make_shared<State>();
    {
        std::lock_guard guard(m_lock);
        if (m_late > 0)
            return false;
        ++m_running;
    }
    std::thread([this, call = std::move(call), state] {
        call();
        std::lock_guard guard(m_lock);
        state->done = true;
        --m_running;
        if (state->late)
            --m_late;
        m_changed.notify_all();
    }).detach();
    std::unique_lock guard(m_lock);
    if (m_changed.wait_for(guard, m_timeout, [&state] { return state->done; }))
        return true;
    state->late = true;
    ++m_late;
    return false;
}

uint32_t CBoundedInitiator::UpStartEx(const void* startup, uint32_t length)
{
    return m_initiator.UpStartEx(startup, length);
}

uint32_t CBoundedInitiator::GetVersion(uint32_t* version, uint32_t versionSize, uint32_t* status)
{
    return m_initiator.GetVersion(version, versionSize, status);
}

uint32_t CBoundedInitiator::DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status)
{
    if (!buffer || !Bounded())
        return m_initiator.DeviceListQueryLocal(buffer, size, count, status);
    struct Outputs {
        std::vector<unsigned char> buffer;
        uint32_t count = 0;
        uint32_t status = 0;
        uint32_t result = 0;
    };
    auto out = std::make_shared<Outputs>();
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    out->buffer.assign(bytes, bytes + size);
    CInitiator& initiator = m_initiator;
    if (!Run([&initiator, out, size] {
            out->result = initiator.DeviceListQueryLocal(out->buffer.data(), size, &out->count, &out->status);
        }))
        return timedOut(status);
    std::memcpy(buffer, out->buffer.data(), size);
    if (count)
        *count = out->count;
    if (status)
        *status = out->status;
    return out->result;
}

uint32_t CBoundedInitiator::DeviceListQueryRemote(const char* address, void* buffer, uint32_t size, uint32_t* count,
                                                  uint32_t* status)
{
    return m_initiator.DeviceListQueryRemote(address, buffer, size, count, status);
}

uint32_t CBoundedInitiator::DeviceAddRemoteEx(const char* address, uint32_t deviceType, const char* name,
                                              uint32_t* targetId, uint32_t flags, uint32_t* status)
{
    return m_initiator.DeviceAddRemoteEx(address, deviceType, name, targetId, flags, status);
}

uint32_t CBoundedInitiator::DeviceRemove(uint32_t targetId, uint32_t* status)
{
    return m_initiator.DeviceRemove(targetId, status);
}

uint32_t CBoundedInitiator::GetDeviceLetter(uint32_t targetId, char* letter, uint32_t* status)
{
    if (!letter || !Bounded())
        return m_initiator.GetDeviceLetter(targetId, letter, status);
    struct Outputs {
        char letter = 0;
        uint32_t status = 0;
        uint32_t result = 0;
    };
    auto out = std::make_shared<Outputs>();
    out->letter = *letter;
    CInitiator& initiator = m_initiator;
    if (!Run([&initiator, out, targetId] {
            out->result = initiator.GetDeviceLetter(targetId, &out->letter, &out->status);
        }))
        return timedOut(status);
    *letter = out->letter;
    if (status)
        *status = out->status;
    return out->result;
}

uint32_t CBoundedInitiator::GetDeviceInformation(uint32_t targetId, uint32_t* deviceType, char* targetName,
                                                 uint32_t targetNameSize, char* portal, uint32_t portalSize,
                                                 char* volumeLabel, uint32_t volumeLabelSize, uint32_t* status)
{
    if (!Bounded())
        return m_initiator.GetDeviceInformation(targetId, deviceType, targetName, targetNameSize, portal, portalSize,
                                                volumeLabel, volumeLabelSize, status);
    struct Outputs {
        Outputs(char* name, uint32_t nameSize, char* portal, uint32_t portalSize, char* label, uint32_t labelSize)
            : name(name, nameSize), portal(portal, portalSize), label(label, labelSize)
        {
        }
        TextCopy name;
        TextCopy portal;
        TextCopy label;
        uint32_t type = 0;
        uint32_t status = 0;
        uint32_t result = 0;
    };
    auto out = std::make_shared<Outputs>(targetName, targetNameSize, portal, portalSize, volumeLabel, volumeLabelSize);
    CInitiator& initiator = m_initiator;
    const bool wantsType = deviceType != nullptr;
    if (!Run([&initiator, out, targetId, wantsType] {
            out->result = initiator.GetDeviceInformation(targetId, wantsType ? &out->type : nullptr, out->name.Data(),
                                                         out->name.Size(), out->portal.Data(), out->portal.Size(),
                                                         out->label.Data(), out->label.Size(), &out->status);
        }))
        return timedOut(status);
    if (deviceType)
        *deviceType = out->type;
    out->name.CopyOut();
    out->portal.CopyOut();
    out->label.CopyOut();
    if (status)
        *status = out->status;
    return out->result;
}
