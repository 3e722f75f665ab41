#include "DeviceCheck.h"

#include "LogMessage.h"
#include "iScsiDevice.h"

namespace {


// "\\.\X:" - a drive-letter path.
bool isDriveLetterPath(const String& name)
{
    const char* p = name.c_str();
    return name.length() == 6 && p[0] == '\\' && p[1] == '\\' && p[2] == '.' && p[3] == '\\' && p[5] == ':';
}

String describedValue(iScsiDevice& device, const char* itemName, bool& found)
{
    ItemList items;
    String text;
    device.describe(items, text);
    found = false;
    for (ListWalk<ParamItem> walk(items); walk; walk.advance()) {
        if ((*walk)->name.equals(itemName)) {
            found = true;
            return (*walk)->value;
        }
    }
    return String();
}

bool sameAddress(const DeviceAddress& a, const DeviceAddress& b)
{
    return a.port == b.port && a.path == b.path && a.targetId == b.targetId && a.lun == b.lun;
}

// The registered pass-through device that the new one is another path of, or null.
iScsiDevice* findAlias(iScsiDevice& device, const ItemList& registered)
{
    if (device.scsiAddress().length <= 3)
        return nullptr;
    bool found = false;
    String identity = describedValue(device, "ScsiInquiry", found);
    for (ListWalk<iScsiDevice> walk(registered); walk; walk.advance()) {
        iScsiDevice* other = *walk;
        if (other == &device || other->kind() != PassThroughKind)
            continue;
        if (other->typeText().differs(device.typeText()) || !sameAddress(other->scsiAddress(), device.scsiAddress()))
            continue;
        if (describedValue(*other, "ScsiInquiry", found).equals(identity))
            return other;
    }
    return nullptr;
}

}

bool checkDeviceEligibility(iScsiDevice& device, const ItemList& registered, bool allowOnlyRecordableCd)
{
    const char* name = device.name().c_str();
    if (device.typeText().equals("SPTI:Disk") && isDriveLetterPath(device.name())) {
        LOG(2, LogSrv, "'%s': hard drive may not be accessed through '\\\\.\\<X>:' symlink.", name);
        return false;
    }
    if (iScsiDevice* alias = findAlias(device, registered)) {
        LOG(2, LogSrv, "SPTI device '%s' is an alias of '%s'", name, alias->name().c_str());
        return false;
    }
    if (allowOnlyRecordableCd) {
        bool recorder = false;
        describedValue(device, "BurnerFlags", recorder);
        if (!recorder) {
            LOG(2, LogSrv, "'%s': not a CD/DVD recordable device.", name);
            return false;
        }
    }
    return true;
}
