#include "iScsiServer.h"

#include <memory>
#include <cstring>
#include <strings.h>

#include "ConfCommand.h"
#include "LogMessage.h"
#include "ProviderLibrary.h"
#include "RunOptions.h"
#include "StringPrintf.h"
#include "iScsiPlugin.h"

namespace {

// The path field of "path|flags|alias|extensions[|comment]", made absolute from HomeDirectory.
String providerPath(const String& value)
{
    const char* text = value.data();
    const char* bar = strchr(text, '|');
    String path;
    path.assign(text, bar ? int(bar - text) : value.length());
    if (path.isEmpty() || path.data()[0] == '/')
        return path;
    String folder = HomeDirectory;
    if (!folder.isEmpty() && folder.data()[folder.length() - 1] != '/')
        folder.append("/");
    return folder + path;
}

bool startsWith(const String& name, const String& prefix)
{
    return name.length() >= prefix.length() && strncasecmp(name.data(), prefix.data(), size_t(prefix.length())) == 0;
}

// A loaded prefix that begins the new one or that the new one begins: either would take the
// other's devices, and each rescan would remove them. The caller holds the server lock.
const iScsiPlugin* nestedPlugin(const ItemList& plugins, const String& prefix)
{
    for (ListWalk<iScsiPlugin> walk(plugins); walk; walk.advance())
        if (startsWith(prefix, (*walk)->name()) || startsWith((*walk)->name(), prefix))
            return *walk;
    return nullptr;
}

}

iScsiPlugin* iScsiServer::findPlugin(const String& name)
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiPlugin> walk(m_plugins); walk; walk.advance())
        if (startsWith(name, (*walk)->name()))
            return *walk;
    return nullptr;
}

int iScsiServer::addPlugin(ConfCommand& command, String& message)
{
    FUNC_TRACE("iScsiServer::addPlugin");
    int loaded = 0;
    for (ListWalk<ParamItem> walk(command.m_arguments); walk; walk.advance()) {
        const String& prefix = (*walk)->name;
        if (prefix.isEmpty())
            continue;
        String path = providerPath((*walk)->value);
        if (path.isEmpty()) {
            message = stringPrintf("Plugin '%s' names no provider file.", prefix.data());
            return 1;
        }
        // The check and the append are one step: no other load comes between.
        CritSectionLock guard(m_lock);
        if (const iScsiPlugin* taken = nestedPlugin(m_plugins, prefix)) {
            message = startsWith(prefix, taken->name())
                          ? stringPrintf("Plugin prefix '%s' is already taken.", prefix.data())
                          : stringPrintf("Plugin prefix '%s' begins the loaded prefix '%s'.", prefix.data(),
                                         taken->name().data());
            return 1;
        }
        String error;
        std::unique_ptr<ProviderLibrary> library = ProviderLibrary::load(path, error);
        if (!library) {
            message = error;
            return 1;
        }
        auto* plugin = new iScsiPlugin(this, prefix, std::move(library));
        LOG(1, LogPlugin, "Plugin '%s' loaded from '%s': devices of type '%s'.", prefix.data(), path.data(),
            plugin->typeName().data());
        m_plugins.append(plugin);
        ++loaded;
    }
    if (!loaded) {
        message = "No provider given: addplugin takes -<prefix>:\"<path>|<flags>|<alias>|<extensions>\".";
        return 1;
    }
    message = stringPrintf("%d plugin(s) loaded.", loaded);
    return 0;
}
