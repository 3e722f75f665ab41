#pragma once
#include <set>
#include <string>
#include <vector>

#include "DeviceSource.h"
#include "FakePassThrough.h"
#include "ScsiTaskLink.h"
#include "iScsiDevice.h"

// One local drive as the scripted pass-through layer shows it.
struct DriveSpec {
    std::string name;
    std::string type = "SPTI:CD/DVD";
    std::string product = "CD DRIVE";
    uint8_t port = 0;
    uint8_t targetId = 0;
    bool burner = false;
};

class ScriptedDrives;

// A pass-through device over a scripted drive: identity, address and burner flags, no I/O.
class ScriptedDrive : public FakePassThrough {
public:
    ScriptedDrive(ServerLink* server, const String& name, ItemList&& parameters, const DriveSpec& spec,
                  const ScriptedDrives& drives)
        : FakePassThrough(server, name, spec.type.c_str(), String(("HALVEX " + spec.product + " 1.0").c_str()),
                          spec.targetId, spec.burner, std::move(parameters)),
          m_drives(drives)
    {
        m_address.port = spec.port;
    }
    ~ScriptedDrive() override { cleanup(); }

    bool open() override;

private:
    const ScriptedDrives& m_drives;
};

// The pass-through layer of the tests: the drives present, in discovery order; drives named in
// `failing` open as a path but fail the device's open.
class ScriptedDrives : public DeviceSource {
public:
    std::vector<String> enumerate() override
    {
        std::vector<String> names;
        for (const DriveSpec& drive : drives)
            names.push_back(drive.name.c_str());
        return names;
    }
    bool canOpen(const String& path) override { return find(path) != nullptr; }
    iScsiDevice* createDevice(ServerLink* server, const String& path, ItemList&& parameters) override
    {
        const DriveSpec* spec = find(path);
        return spec ? new ScriptedDrive(server, path, std::move(parameters), *spec, *this) : nullptr;
    }
    bool fails(const String& name) const { return failing.count(name.c_str()) != 0; }

    std::vector<DriveSpec> drives;
    std::set<std::string> failing;

private:
    const DriveSpec* find(const String& path) const
    {
        for (const DriveSpec& drive : drives)
            if (path.equalsNoCase(drive.name.c_str()))
                return &drive;
        return nullptr;
    }
};

inline bool ScriptedDrive::open()
{
    m_available = !m_drives.fails(name());
    return m_available;
}
