#include "iScsiServer.h"

#include <memory>

#include "AllowEntry.h"
#include "ConfCommand.h"
#include "ConfSecrets.h"
#include "ConfSettings.h"
#include "ConfTokenizer.h"
#include "ConfVariable.h"
#include "DeviceSource.h"
#include "LogMessage.h"
#include "ObjectId.h"
#include "Parse.h"
#include "PasswordDigest.h"
#include "PeerText.h"
#include "SharedLineRateLimit.h"
#include "StringPrintf.h"
#include "Uptime.h"
#include "iScsiDevice.h"
#include "iScsiPlugin.h"
#include "iScsiSscDevice.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"

namespace {

constexpr int MinimalSecretLength = 12;

int refused(String& message, int result)
{
    LOG(1, LogSrv, "* %s", message.data());
    return result;
}

// 0 when the device id and the initiator name of a refused-list command are usable.
int checkRefusedListRequest(uint64_t deviceId, const String& initiator, const iScsiDevice* device, String& message)
{
    if (deviceId == 0) {
        message = "Target Id required!";
        return 1;
    }
    if (initiator.isEmpty()) {
        message = "Initiator Name required!";
        return 1;
    }
    if (!device || !device->target()) {
        message = stringPrintf("Invalid target id - %s.", formatObjectId(deviceId).data());
        return 2;
    }
    return 0;
}

// The value of the last option of that name (with case), or empty.
String lastOption(const ConfCommand& command, const char* name)
{
    String value;
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance())
        if ((*walk)->name.equals(name))
            value = (*walk)->value;
    return value;
}

// Why the record's secrets are refused, or null.
const char* secretsProblem(const AllowEntry& entry)
{
    if (entry.m_chapLocalSecret.length() < MinimalSecretLength)
        return "Minimal length of '-chapLocalSecret' is 96 bits.";
    if (!entry.m_chapPeerSecret.isEmpty() && entry.m_chapPeerSecret.length() < MinimalSecretLength)
        return "Minimal length of '-chapPeerSecret' is 96 bits.";
    if (entry.m_chapLocalSecret.equals(entry.m_chapPeerSecret))
        return "'chapLocalSecret' and 'chapPeerSecret' may not be the same.";
    return nullptr;
}

bool sameTarget(iScsiSession* session, const iScsiTarget* target)
{
    return session->target() && session->target()->name().equals(target->name());
}

bool isAclVariable(const String& name)
{
    return name.equals("AccessPolicy") || name.equals("AclMode");
}

const char* builtInText(const String& name)
{
    static const struct {
        const char* name;
        const char* text;
    } Texts[] = {
        {"DefTargetName", DefaultTargetName}, {"Echo", "no"}, {"MinBufferSize", "65536"},
        {"AlignmentMask", "0x0fff"}, {"AllowOnlyRecordableCd", "no"}, {"MaxPendingRequests", "64"},
        {"LogLevel", "1"}, {"LogMask", "0xffff"}, {"Port", "9260"}, {"Interface", "0.0.0.0"},
        {"AccessPolicy", "allow"}, {"AclMode", "initiators"},
    };
    for (const auto& text : Texts)
        if (name.equals(text.name))
            return text.text;
    return "";
}

bool isOnlyEquals(const String& text)
{
    const char* p = text.data();
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p++ != '=')
        return false;
    while (*p == ' ' || *p == '\t')
        ++p;
    return *p == 0;
}

void replyVariable(ItemList& reply, const String& name, const String& value)
{
    reply.append(new ParamItem("Name", name));
    reply.append(new ParamItem("Value", shownValue(value, isSecretKey(name))));
}

}

iScsiDevice* iScsiServer::findDeviceById(uint64_t deviceId) const
{
    for (ListWalk<iScsiDevice> walk(m_devices); walk; walk.advance())
        if (objectIdOf(*walk) == deviceId)
            return *walk;
    return nullptr;
}

iScsiDevice* iScsiServer::createDevice(const String& name, ItemList&& parameters)
{
    if (iScsiPlugin* plugin = findPlugin(name))
        return new iScsiSscDevice(this, plugin, name, std::move(parameters));
    return m_deviceSource ? m_deviceSource->createDevice(this, name, std::move(parameters)) : nullptr;
}

int iScsiServer::add(ConfCommand& command, String& message, int flag)
{
    FUNC_TRACE("iScsiServer::add");
    ListWalk<ParamItem> argument(command.m_arguments);
    if (!argument || !(*argument)->name.isEmpty()) {
        message = "Device name should be provided.";
        return refused(message, 1);
    }
    String deviceName = (*argument)->value;
    argument.advance();
    String targetName = argument && (*argument)->name.isEmpty() ? (*argument)->value : DefTargetName;
    ItemList parameters;
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance())
        if (!(*walk)->name.isEmpty())
            parameters.append(new ParamItem(**walk));

    CritSectionLock guard(m_lock);
    iScsiDevice* device = findDevice(deviceName);
    if (device && device->target()) {
        message = stringPrintf("Device name '%s' is already mapped as target '%s'.", deviceName.data(),
                               targetName.data());
        return refused(message, 2);
    }
    if (findTarget(targetName)) {
        message = stringPrintf("Target name '%s' is already used!", targetName.data());
        return refused(message, 2);
    }
    if (device) {
        LOG(3, LogSrv, "Reusing an existing device: %s", deviceName.data());
        device->replaceParameters(std::move(parameters));
    } else if ((device = createDevice(deviceName, std::move(parameters)))) {
        // A pass-through device learns its type and identity when it opens: the target's name
        // and the alias check need them.
        if (device->open())
            device->close();
        addDevice(device);
    }
    iScsiTarget* target = new iScsiTarget(this, targetName);
    if (!device || !target->attachToDevice(device, flag != 0)) {
        message = stringPrintf("Device test failed for '%s'.", deviceName.data());
        LOG(1, LogSrv, "* %s", message.data());
        notify(3, message);
        target->release();
        if (device)
            deleteDevice(device);
        return 2;
    }
    // The target lives on through the reference of its attach, which detaching gives back.
    target->release();
    command.m_object = device;
    command.m_results.clear();
    command.m_result.clear();
    device->describe(command.m_results, command.m_result);
    message = stringPrintf("Target [%s] has been created. Device '%s' is accesible as target '%s'.",
                           formatObjectId(device).data(), deviceName.data(), target->name().data());
    notify(1, message);
    return 0;
}

int iScsiServer::remove(uint64_t deviceId, ConfCommand& command, String& message)
{
    FUNC_TRACE("iScsiServer::remove");
    bool force = false;
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance())
        if ((*walk)->name.equals("force"))
            force = (*walk)->value.equalsNoCase("yes") || parseInt((*walk)->value.data()) != 0;

    CritSectionLock guard(m_lock);
    if (deviceId == 0) {
        message = "Target Id required!";
        return 1;
    }
    iScsiDevice* device = findDeviceById(deviceId);
    if (device && device->target()) {
        iScsiTarget* target = device->target();
        target->setActive(false);
        LOG(1, LogSrv, "Removing target '%s'%s...", target->name().data(), force ? " [FORCE]" : "");
        for (ListWalk<iScsiSession> walk(m_sessions); walk; walk.advance()) {
            if (!sameTarget(*walk, target))
                continue;
            if (!force) {
                LOG(1, LogSrv, "Remove: Target '%s' is busy and can't be removed now.", target->name().data());
                message = stringPrintf("The target '%s' is busy.", target->name().data());
                return 2;
            }
            (*walk)->stop();
        }
        message = stringPrintf("Target '%s' has been removed.", target->name().data());
        notify(1, message);
        LOG(1, LogSrv, "%s", message.data());
        target->detachFromDevice();
        m_config.removeAclEntry(device->name().data());
        deleteDevice(device);
        return 0;
    }
    for (ListWalk<AllowEntry> walk(m_allowList); walk; walk.advance()) {
        if (objectIdOf(*walk) == deviceId) {
            delete *walk;
            message = "Completed.";
            return 0;
        }
    }
    message = stringPrintf("Invalid target id - %s.", formatObjectId(deviceId).data());
    return 2;
}

int iScsiServer::updateDevice(uint64_t deviceId, ConfCommand& addCommand, ConfCommand& update, String& message)
{
    FUNC_TRACE("iScsiServer::updateDevice");
    CritSectionLock guard(m_lock);
    if (deviceId == 0) {
        message = "Id required.";
        return 1;
    }
    iScsiDevice* device = findDeviceById(deviceId);
    if (device && device->target())
        device->setPendingUpdate(&addCommand);
    int result = remove(deviceId, update, message);
    // Bare words carry no name: they would overwrite the device and target names.
    for (ListWalk<ParamItem> change(update.m_arguments); change; change.advance()) {
        if ((*change)->name.isEmpty())
            continue;
        for (ListWalk<ParamItem> item(addCommand.m_arguments); item; item.advance())
            if ((*item)->name.equalsNoCase((*change)->name))
                (*item)->value = (*change)->value;
    }
    if (result == 0)
        add(addCommand, message, 0);
    return result;
}

void iScsiServer::applyPendingUpdate(iScsiTarget* target)
{
    iScsiDevice* device = target->device();
    if (!device || !device->pendingUpdate() || target->openSessions() != 0)
        return;
    LOG(3, LogSess, "No sessions are opened. Re-adding device '%s' since it was updated", device->name().data());
    ConfCommand* command = device->pendingUpdate();
    device->setPendingUpdate(nullptr);
    String message;
    remove(objectIdOf(device), *command, message);
    add(*command, message, 0);
}

int iScsiServer::disconnectInitiator(uint64_t deviceId, ConfCommand& command, String& message)
{
    FUNC_TRACE("iScsiServer::disconnectInitiator");
    String initiator = lastOption(command, "initiator");
    CritSectionLock guard(m_lock);
    iScsiDevice* device = findDeviceById(deviceId);
    int result = checkRefusedListRequest(deviceId, initiator, device, message);
    if (result)
        return result;
    iScsiTarget* target = device->target();
    for (ListWalk<iScsiSession> walk(m_sessions); walk; walk.advance())
        if (sameTarget(*walk, target) && (*walk)->initiatorName().equals(initiator))
            (*walk)->stop();
    target->addRefusedInitiatorName(initiator);
    message = stringPrintf("Initiator '%s' has been disconnected.", peerText(initiator).data());
    notify(1, message);
    LOG(1, LogSrv, "%s", message.data());
    return 0;
}

int iScsiServer::removeFromTargetRefusedList(uint64_t deviceId, ConfCommand& command, String& message)
{
    FUNC_TRACE("iScsiServer::removeFromTargetRefusedList");
    String initiator = lastOption(command, "initiator");
    CritSectionLock guard(m_lock);
    iScsiDevice* device = findDeviceById(deviceId);
    int result = checkRefusedListRequest(deviceId, initiator, device, message);
    if (result)
        return result;
    device->target()->removeRefusedInitiatorName(initiator);
    message = stringPrintf("Initiator '%s' has been removed from list of refused.", peerText(initiator).data());
    notify(1, message);
    LOG(1, LogSrv, "%s", message.data());
    return 0;
}

int iScsiServer::list(ConfCommand& command, String& message)
{
    FUNC_TRACE("iScsiServer::list");
    int rescan = 0;
    String what = "devices";
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance()) {
        if ((*walk)->name.equals("rescan")) {
            int value = parseInt((*walk)->value.data());
            rescan = value < 0 ? 0 : (value > 2 ? 2 : value);
        } else if ((*walk)->name.equals("what")) {
            what = (*walk)->value;
        }
    }
    LOG_PEER(3, LogSrv, "  -rescan:'%d'", rescan);
    LOG_PEER(3, LogSrv, "  -what:'%s'", peerText(what).data());
    command.m_results.clear();
    command.m_result.clear();
    if (what.equals("devices") && rescan >= 1)
        refreshDeviceList(rescan == 2);

    CritSectionLock guard(m_lock);
    if (what.equals("devices")) {
        for (ListWalk<iScsiDevice> walk(m_devices); walk; walk.advance()) {
            String text;
            (*walk)->describe(command.m_results, text);
            command.m_result.append(text);
        }
    } else if (what.equals("acl")) {
        m_config.getAclTable(command.m_results);
    } else if (what.equals("plugins")) {
        for (ListWalk<iScsiPlugin> walk(m_plugins); walk; walk.advance())
            (*walk)->describe(command.m_results, command.m_result);
    } else {
        if (ConfSection* section = m_config.findSection(what.data())) {
            LOG_PEER(3, LogSrv, "Section '%s' found. Enumerating it...", what.data());
            for (ListWalk<ConfItem> walk(section->m_items); walk; walk.advance()) {
                if ((*walk)->kind() != ConfKindCommand)
                    continue;
                LOG_PEER(3, LogSrv, "Cmd Item [%s]", formatObjectId(*walk).data());
                (*walk)->getResults(command.m_results, command.m_result);
            }
        } else {
            LOG_PEER(1, LogSrv, "* Section '%s' not found!", peerText(what).data());
        }
    }
    if (!command.m_results.first())
        command.m_result = "Nothing found.";
    message = command.m_result;
    return 0;
}

int iScsiServer::statistics(ConfTokenizer& tokenizer, ItemList& reply, String& message)
{
    FUNC_TRACE("iScsiServer::statistics");
    reply.append(new ParamItem("Uptime", formatUptime(secondsSinceStart())));
    String token;
    if (tokenizer.next(token) != ConfTokenKind::Word)
        return 0;
    uint64_t deviceId = parseObjectId(token.data());
    bool withRefused = false;
    while (tokenizer.next(token) == ConfTokenKind::Option) {
        String option = token;
        if (tokenizer.next(token) != ConfTokenKind::OptionValue)
            break;
        if (option.equals("refused") && token.equalsNoCase("yes"))
            withRefused = true;
    }

    CritSectionLock guard(m_lock);
    iScsiDevice* device = findDeviceById(deviceId);
    if (!device || !device->target()) {
        message = stringPrintf("Wrong device id [%s].", formatObjectId(deviceId).data());
        return 2;
    }
    iScsiTarget* target = device->target();
    for (ListWalk<iScsiSession> walk(m_sessions); walk; walk.advance()) {
        LOG_PEER(3, LogConf, "Check session 0x%x", (*walk)->id());
        if (sameTarget(*walk, target) && !(*walk)->initiatorName().isEmpty())
            reply.append(new ParamItem("InitiatorName", peerText((*walk)->initiatorName())));
    }
    if (withRefused)
        target->getConfRefusedList("RefusedInitiatorName", reply);
    return 0;
}

int iScsiServer::setVariable(ConfTokenizer& tokenizer, ItemList& reply, String& message)
{
    FUNC_TRACE("iScsiServer::setVariable");
    CritSectionLock guard(m_lock);
    String name;
    String value;
    if (tokenizer.next(name) != ConfTokenKind::VariableName) {
        message = "Variable name required.";
        return 1;
    }
    // What a control command may export is the host's decision, not the protocol's.
    if (name.equalsNoCase("ImageFolders")) {
        message = "'ImageFolders' is set in the configuration file only.";
        return 2;
    }
    // "name =" with nothing after it asks for the built-in text, as the end of the line does.
    bool nothingAfter = isOnlyEquals(tokenizer.rest());
    ConfTokenKind kind = tokenizer.next(value);
    if (kind == ConfTokenKind::End || nothingAfter) {
        value = builtInText(name);
    } else if (kind != ConfTokenKind::VariableValue) {
        message = "Variable value expected.";
        return 1;
    }
    const char* sectionName = isAclVariable(name) ? "acl" : "parameters";
    ConfSection* section = m_config.findOrAddSection(sectionName);
    std::unique_ptr<ConfVariable> created;
    ConfVariable* variable = section->findVariable(name.data());
    String previous;
    bool wasModified = false;
    if (variable) {
        previous = variable->m_value;
        wasModified = variable->m_modified;
        variable->setValue(value);
    } else {
        created = std::make_unique<ConfVariable>(name, value);
        variable = created.get();
        section->m_items.append(variable);
    }
    int result = variable->apply(this, message, 0);
    if (result != 0) {
        // A refused value stays out of the tree: the variable goes back to what the server uses.
        if (!created) {
            variable->setValue(previous);
            variable->m_modified = wasModified;
        }
        return result;
    }
    created.release();
    if (name.equals("Password")) {
        variable->setValue(digestPassword(variable->m_value));
        variable->apply(this, message, 0);
    }
    replyVariable(reply, name, variable->m_value);
    m_config.saveVariable(variable, String(sectionName));
    return 0;
}

int iScsiServer::getVariable(ConfTokenizer& tokenizer, ItemList& reply, String& message)
{
    FUNC_TRACE("iScsiServer::getVariable");
    CritSectionLock guard(m_lock);
    String name;
    if (tokenizer.next(name) != ConfTokenKind::Word) {
        message = "Variable name required.";
        return 1;
    }
    ConfSection* section = m_config.findSection(isAclVariable(name) ? "acl" : "parameters");
    ConfVariable* variable = section ? section->findVariable(name.data()) : nullptr;
    String value;
    if (variable) {
        value = variable->m_value;
    } else if (name.equals("AccessPolicy")) {
        value = "allow";
    } else if (name.equals("AclMode")) {
        value = "initiators";
    } else {
        message = stringPrintf("Variable '%s' not found.", peerText(name).data());
        return 2;
    }
    replyVariable(reply, name, value);
    return 0;
}

int iScsiServer::allow(ConfCommand& command, String& message, int flag)
{
    FUNC_TRACE("iScsiServer::allow");
    auto entry = std::make_unique<AllowEntry>();
    entry->m_device = lastOption(command, "device");
    entry->m_chapPeerName = lastOption(command, "chapPeerName");
    entry->m_chapPeerSecret = lastOption(command, "chapPeerSecret");
    entry->m_chapLocalName = lastOption(command, "chapLocalName");
    entry->m_chapLocalSecret = lastOption(command, "chapLocalSecret");
    if (const char* problem = secretsProblem(*entry)) {
        message = problem;
        if (flag == ConfFromFile)
            closeDevice(entry->m_device, message);
        return 1;
    }
    message = stringPrintf("CHAP secret(s) for '%s' loaded successfully.", entry->m_chapLocalName.data());
    command.m_object = entry.get();
    command.m_results.clear();
    command.m_result.clear();
    entry->describe(command.m_results, command.m_result);
    CritSectionLock guard(m_lock);
    m_allowList.append(entry.release());
    return 0;
}

// The file meant to protect the device: with its record refused, the device accepts no login at
// all rather than every login.
void iScsiServer::closeDevice(const String& device, const String& reason)
{
    if (device.isEmpty()) {
        LOG_ALWAYS(LogConf, "*ERROR* Permission refused: %s", reason.data());
        return;
    }
    LOG_ALWAYS(LogConf, "*ERROR* Permission for '%s' refused: %s '%s' accepts no login until the record is mended.",
               device.data(), reason.data(), device.data());
    auto entry = std::make_unique<AllowEntry>();
    entry->m_device = device;
    entry->m_closed = true;
    CritSectionLock guard(m_lock);
    m_allowList.append(entry.release());
}

int iScsiServer::shutdownCommand(String& message)
{
    FUNC_TRACE("iScsiServer::shutdownCommand");
    stop();
    message = "Shutdown is in progress.";
    return 0;
}
