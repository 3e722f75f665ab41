#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ConfCommand.h"
#include "ConfControlCommand.h"
#include "ConfSection.h"
#include "ConfTokenizer.h"
#include "Configuration.h"
#include "ControlConnection.h"
#include "CrashDump.h"
#include "DeviceUse.h"
#include "HalvexProvider.h"
#include "ImageFolders.h"
#include "LogMessage.h"
#include "ObjectId.h"
#include "PeerText.h"
#include "RunOptions.h"
#include "SharedLineRateLimit.h"
#include "StringPrintf.h"
#include "iScsiDevice.h"
#include "iScsiPlugin.h"
#include "iScsiServer.h"

namespace {

constexpr size_t LogPieceSize = 65536;

bool isLogoutWord(const String& word)
{
    return word.equals("logout") || word.equals("logoff") || word.equals("exit") || word.equals("quit") ||
           word.equals("bye");
}

// Items are compared by address only: the object may be gone already.
ConfItem* itemOfObject(Configuration& configuration, uint64_t id)
{
    return configuration.findByObject(reinterpret_cast<const void*>(uintptr_t(id)));
}

// Reads the line again from the word the tokenizer just gave, as a command named by it.
int reparse(ConfTokenizer& tokenizer, ConfCommand& command, String& message)
{
    tokenizer.rewind();
    return command.parse(tokenizer, message);
}

// The log text as it goes out: no CR, every line ended by LF, an empty line as one blank, and
// no NUL, which would end an encrypted message early.
void appendLogText(std::string& out, const char* bytes, size_t length, bool& atLineStart)
{
    for (size_t i = 0; i < length; ++i) {
        char c = bytes[i];
        if (c == '\r')
            continue;
        if (c == '\n') {
            if (atLineStart)
                out.push_back(' ');
            atLineStart = true;
        } else {
            atLineStart = false;
        }
        out.push_back(c ? c : '.');
    }
}

}

ControlConnection::Handler ControlConnection::findHandler(const String& keyword)
{
    static const struct {
        const char* keyword;
        Handler handler;
    } Table[] = {
        {"logon", &ControlConnection::doLogon},
        {"login", &ControlConnection::doLogon},
        {"add", &ControlConnection::doAdd},
        {"remove", &ControlConnection::doRemove},
        {"control", &ControlConnection::doControl},
        {"list", &ControlConnection::doList},
        {"statistics", &ControlConnection::doStatistics},
        {"shutdown", &ControlConnection::doShutdown},
        {"help", &ControlConnection::doHelp},
        {"set", &ControlConnection::doSet},
        {"get", &ControlConnection::doGet},
        {"getlog", &ControlConnection::doShowlog},
        {"allow", &ControlConnection::doAllow},
        {"acl", &ControlConnection::doAcl},
        {"disconnect", &ControlConnection::doDisconnect},
        {"removeFromRefused", &ControlConnection::doRemoveFromTargetRefusedList},
        {"auth", &ControlConnection::doAuth},
        {"update", &ControlConnection::doUpdate},
    };
    for (const auto& row : Table)
        if (keyword.equals(row.keyword))
            return row.handler;
    return &ControlConnection::doUnknown;
}

bool ControlConnection::processCommand(const String& line)
{
    FUNC_TRACE("ControlConnection::processCommand");
    ConfTokenizer tokenizer(line.data());
    String keyword;
    ConfTokenKind kind = tokenizer.next(keyword);
    if (kind == ConfTokenKind::End)
        return true;
    if (kind != ConfTokenKind::Word) {
        markUnlessLogon(nullptr);
        doUnknown(tokenizer);
        return true;
    }
    if (isLogoutWord(keyword))
        return doLogout();
    Handler handler = findHandler(keyword);
    markUnlessLogon(handler);
    return runHandler(handler, keyword, tokenizer);
}

void ControlConnection::markUnlessLogon(Handler handler)
{
    if (!m_authenticated && handler != &ControlConnection::doLogon && handler != &ControlConnection::doAuth)
        markLogon();
}

// An exception ends this connection only; the service and the other connections go on.
bool ControlConnection::runHandler(Handler handler, const String& keyword, ConfTokenizer& tokenizer)
{
    try {
        (this->*handler)(tokenizer);
        return true;
    } catch (...) {
        writeExceptionDump(std::current_exception());
        LOG_PEER(1, LogConf, "Error condition: '%s' failed!", peerText(keyword).data());
        return false;
    }
}

bool ControlConnection::loggedIn()
{
    if (m_authenticated)
        return true;
    reply("102 Authorization required.", "You are not an authenticated user. Log in first please.");
    return false;
}

bool ControlConnection::doLogout()
{
    FUNC_TRACE("ControlConnection::doLogout");
    m_authenticated = false;
    reply("200 Completed.", "");
    ::shutdown(m_socket.get(), SHUT_WR);
    return false;
}

void ControlConnection::doHelp(ConfTokenizer&)
{
    FUNC_TRACE("ControlConnection::doHelp");
    reply("200 Completed.", "RTFM");
}

void ControlConnection::doUnknown(ConfTokenizer&)
{
    FUNC_TRACE("ControlConnection::doUnknown");
    reply("101 An unknown command.", "RTFM");
}

void ControlConnection::doLongCommand()
{
    FUNC_TRACE("ControlConnection::doLongCommand");
    reply("100 Command too long.", "Command is too long.");
}

void ControlConnection::doAdd(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doAdd");
    doConfigurationCommand("devices", std::make_unique<ConfCommand>(), tokenizer);
}

void ControlConnection::doAllow(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doAllow");
    doConfigurationCommand("permissions", std::make_unique<ConfCommand>(), tokenizer);
}

void ControlConnection::doAcl(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doAcl");
    doConfigurationCommand("acl", std::make_unique<ConfControlCommand>(), tokenizer);
}

void ControlConnection::doConfigurationCommand(const char* section, std::unique_ptr<ConfCommand> item,
                                               ConfTokenizer& tokenizer)
{
    if (!loggedIn())
        return;
    ItemList list;
    String message;
    int result;
    {
        // The tree and the server's objects change together.
        CritSectionLock guard(m_server.lock());
        result = runConfigurationCommand(section, std::move(item), tokenizer, list, message);
    }
    replyResult(result, list, message);
}

int ControlConnection::runConfigurationCommand(const char* sectionName, std::unique_ptr<ConfCommand> item,
                                               ConfTokenizer& tokenizer, ItemList& list, String& message)
{
    Configuration& configuration = m_server.configuration();
    ConfSection* section = configuration.findOrAddSection(sectionName);
    tokenizer.restart();
    if (item->parse(tokenizer, message) != 0)
        return 1;
    if (std::strcmp(sectionName, "devices") == 0 && refusedImageFile(*item, message))
        return 2;
    section->m_items.append(item.get());
    int result = item->apply(&m_server, message, 0);
    if (result != 0)
        return result;
    ConfCommand* command = item.release();
    message.clear();
    command->getResults(list, message);
    command->writeXml(&configuration, String(sectionName));
    return 0;
}

void ControlConnection::doRemove(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doRemove");
    doIdCommand(tokenizer, &ControlConnection::removeObject);
}

void ControlConnection::doDisconnect(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doDisconnect");
    doIdCommand(tokenizer, &ControlConnection::disconnectInitiator);
}

void ControlConnection::doRemoveFromTargetRefusedList(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doRemoveFromTargetRefusedList");
    doIdCommand(tokenizer, &ControlConnection::removeFromRefused);
}

void ControlConnection::doIdCommand(ConfTokenizer& tokenizer,
                                    int (ControlConnection::*operation)(uint64_t, ConfCommand&, String&))
{
    if (!loggedIn())
        return;
    ItemList none;
    String word;
    if (tokenizer.next(word) != ConfTokenKind::Word) {
        replyResult(2, none, String("Id required."));
        return;
    }
    uint64_t id = parseObjectId(word.data());
    ConfCommand command;
    String message;
    int result = reparse(tokenizer, command, message);
    if (result == 0) {
        CritSectionLock guard(m_server.lock());
        result = (this->*operation)(id, command, message);
    }
    replyResult(result, none, message);
}

int ControlConnection::removeObject(uint64_t id, ConfCommand& command, String& message)
{
    Configuration& configuration = m_server.configuration();
    ConfItem* item = itemOfObject(configuration, id);
    int result = m_server.remove(id, command, message);
    if (result == 0 && item) {
        item->removeFromXml(&configuration);
        delete item;
    }
    return result;
}

int ControlConnection::disconnectInitiator(uint64_t id, ConfCommand& command, String& message)
{
    return m_server.disconnectInitiator(id, command, message);
}

int ControlConnection::removeFromRefused(uint64_t id, ConfCommand& command, String& message)
{
    return m_server.removeFromTargetRefusedList(id, command, message);
}

void ControlConnection::doUpdate(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doUpdate");
    if (!loggedIn())
        return;
    String message;
    int result;
    {
        CritSectionLock guard(m_server.lock());
        result = updateDevice(tokenizer, message);
    }
    replyResult(result, ItemList(), message);
}

// The file keeps the device's old element until the update has succeeded.
int ControlConnection::updateDevice(ConfTokenizer& tokenizer, String& message)
{
    String word;
    if (tokenizer.next(word) != ConfTokenKind::Word) {
        message = "Id required.";
        return 2;
    }
    ConfCommand update;
    String error;
    if (reparse(tokenizer, update, error) != 0) {
        LOG_PEER_ALWAYS(LogConf, "Command parse error '%s'", peerText(error).data());
        message = "Command parse error!";
        return 2;
    }
    if (refusedImageFile(update, message))
        return 2;
    uint64_t id = parseObjectId(word.data());
    Configuration& configuration = m_server.configuration();
    ConfItem* item = id ? itemOfObject(configuration, id) : nullptr;
    if (!item || item->kind() != ConfKindCommand || item->m_name.differs("add")) {
        message = stringPrintf("Invalid target id - %s.", formatObjectId(id).data());
        return 2;
    }
    LOG_PEER_ALWAYS(LogConf, "existing command '%s' ", item->m_name.data());
    auto* command = static_cast<ConfCommand*>(item);
    int result = m_server.updateDevice(id, *command, update, message);
    if (result != 0)
        return result;
    XmlNode old = command->m_element;
    if (old)
        old.remove();
    command->writeXml(&configuration, String("devices"));
    return 0;
}

void ControlConnection::doControl(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doControl");
    if (!loggedIn())
        return;
    String word;
    if (tokenizer.next(word) != ConfTokenKind::Word) {
        replyResult(1, ItemList(), String("Id required."));
        return;
    }
    uint64_t id = parseObjectId(word.data());
    ConfCommand command;
    String message;
    int result = reparse(tokenizer, command, message);
    if (result != 0) {
        LOG_PEER_ALWAYS(LogConf, "*ERROR* Control request sent to an invalid device/plugin id (0x%llx)!",
                   (unsigned long long)id);
        replyResult(result, ItemList(), String("Id not found."));
        return;
    }
    ItemList reply;
    result = controlRequest(word, id, command, reply, message);
    replyResult(result, reply, message);
}

// A provider may take its time: the request holds its device, not the server lock, so
// logins, other commands and the stop go on meanwhile.
int ControlConnection::controlRequest(const String& word, uint64_t id, ConfCommand& command, ItemList& reply,
                                      String& message)
{
    std::optional<DeviceUse> use;
    {
        CritSectionLock guard(m_server.lock());
        iScsiDevice* device = id ? m_server.findDeviceById(id) : m_server.findDevice(word);
        if (device)
            use.emplace(m_server, *device);
    }
    if (use)
        return controlDevice(use->device(), command, reply, message);
    if (id) {
        LOG_PEER_ALWAYS(LogConf, "*ERROR* Control request sent to an invalid device/plugin id (%s)!",
                   formatObjectId(id).data());
        message = "Id not found.";
        return 2;
    }
    iScsiPlugin* plugin = m_server.findPlugin(word);
    if (!plugin) {
        LOG_PEER_ALWAYS(LogConf, "Plugin '%s' not found!", peerText(word).data());
        message = "Plugin not found.";
        return 2;
    }
    LOG(3, LogConf, "Control request for the plugin (%s) '%s'...", formatObjectId(plugin).data(),
        plugin->name().data());
    // A request to the provider itself names no device.
    if (plugin->controlRequest(nullptr, command.m_arguments, reply) == HX_STATUS_SUCCESS)
        return 0;
    LOG(1, LogConf, "Control request failed for the plugin (%s) '%s'!", formatObjectId(plugin).data(),
        plugin->name().data());
    message = "Control request failed.";
    return 2;
}

int ControlConnection::controlDevice(iScsiDevice& device, ConfCommand& command, ItemList& reply, String& message)
{
    LOG(3, LogConf, "Control request for the device (%s) '%s'...", formatObjectId(&device).data(),
        device.name().data());
    if (device.control(command.m_arguments, reply))
        return 0;
    LOG(1, LogConf, "Control request failed for device (%s) '%s'!", formatObjectId(&device).data(),
        device.name().data());
    message = "Control request failed.";
    return 2;
}

void ControlConnection::doList(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doList");
    if (!loggedIn())
        return;
    ConfCommand command;
    String message;
    tokenizer.restart();
    int result = command.parse(tokenizer, message);
    if (result == 0)
        result = m_server.list(command, message);
    ItemList none;
    replyResult(result, result == 0 ? command.m_results : none, result == 0 ? command.m_result : message);
}

void ControlConnection::doStatistics(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doStatistics");
    if (!loggedIn())
        return;
    ItemList reply;
    String message;
    int result = m_server.statistics(tokenizer, reply, message);
    replyResult(result, reply, message);
}

void ControlConnection::doShutdown(ConfTokenizer&)
{
    FUNC_TRACE("ControlConnection::doShutdown");
    if (!loggedIn())
        return;
    String message;
    int result = m_server.shutdownCommand(message);
    replyResult(result, ItemList(), message);
}

void ControlConnection::doSet(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doSet");
    if (!loggedIn())
        return;
    ItemList reply;
    String message;
    int result = m_server.setVariable(tokenizer, reply, message);
    replyResult(result, reply, message);
}

void ControlConnection::doGet(ConfTokenizer& tokenizer)
{
    FUNC_TRACE("ControlConnection::doGet");
    if (!m_authenticated) {
        // The one key a client may read before it logs in: how to log in.
        String key;
        bool authMode = tokenizer.next(key) == ConfTokenKind::Word && key.equals("CtlAuthMode");
        tokenizer.rewind();
        if (!authMode && !loggedIn())
            return;
    }
    ItemList reply;
    String message;
    int result = m_server.getVariable(tokenizer, reply, message);
    replyResult(result, reply, message);
}

void ControlConnection::doShowlog(ConfTokenizer&)
{
    FUNC_TRACE("ControlConnection::doShowlog");
    if (!loggedIn())
        return;
    if (LogFilename.isEmpty()) {
        reply("104 Command rejected by the server.", "Log hasn't been redirected to file.");
        return;
    }
    String path = LogDirectory + LogFilename;
    UniqueFd file(::open(path.data(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status;
    if (!file.isOk() || fstat(file.get(), &status) != 0) {
        reply("104 Command rejected by the server.", "File not found.");
        return;
    }
    std::string head = stringPrintf("200 Completed.\nLogFilename=\"%s\"\nLogSize=\"%lld\"\n\n", LogFilename.data(),
                                    (long long)status.st_size)
                           .data();
    sendText(head.data(), head.size());
    sendLogBody(file.get(), (long long)status.st_size);
}

// What is written after the size was taken stays out: the sends themselves may be logged. A
// peer that can no longer be written to ends the body, so a stop does not wait out the file.
void ControlConnection::sendLogBody(int fd, long long size)
{
    std::vector<char> piece(LogPieceSize);
    std::string out;
    bool atLineStart = true;
    long long left = size;
    while (left > 0) {
        ssize_t got = ::read(fd, piece.data(), size_t(left < (long long)LogPieceSize ? left : LogPieceSize));
        if (got <= 0)
            break;
        left -= got;
        out.clear();
        appendLogText(out, piece.data(), size_t(got), atLineStart);
        if (!out.empty() && !sendText(out.data(), out.size()))
            return;
    }
    std::string end = atLineStart ? "\n" : "\n\n";
    sendText(end.data(), end.size());
}
