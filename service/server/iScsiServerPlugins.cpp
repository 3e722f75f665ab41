#include <strings.h>

#include "iScsiPlugin.h"
#include "iScsiServer.h"

iScsiPlugin* iScsiServer::findPlugin(const String& name)
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiPlugin> walk(m_plugins); walk; walk.advance()) {
        const String& prefix = (*walk)->name();
        if (!prefix.isEmpty() && strncasecmp(name.data(), prefix.data(), size_t(prefix.length())) == 0)
            return *walk;
    }
    return nullptr;
}
