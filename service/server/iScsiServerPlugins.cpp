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

}

iScsiPlugin* iScsiServer::findPlugin(const String& name)
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiPlugin> walk(m_plugins); walk; walk.advance()) {
        const String& prefix = (*walk)->name();
        if (name.length() >= prefix.length() && strncasecmp(name.data(), prefix.data(), size_t(prefix.length())) == 0)
            return *walk;
    }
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
        if (findPlugin(prefix)) {
            message = stringPrintf("Plugin prefix '%s' is already taken.", prefix.data());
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
        CritSectionLock guard(m_lock);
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
