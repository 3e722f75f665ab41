#include "ConfActions.h"

#include "ConfCommand.h"
#include "LogMessage.h"

namespace {

int notAvailable(const ConfCommand& command, String& message)
{
    message = "Command '" + command.m_name + "' is not available yet.";
    return 1;
}

// Targets, credentials and providers exist only inside the iSCSI server, which overrides these.
int needsServer(const ConfCommand& command, String& message)
{
    message = "Command '" + command.m_name + "' needs the iSCSI server.";
    return 1;
}

}

int ConfActions::add(ConfCommand& command, String& message, int)
{
    return needsServer(command, message);
}

int ConfActions::allow(ConfCommand& command, String& message, int)
{
    return needsServer(command, message);
}

int ConfActions::addNotification(ConfCommand& command, String& message)
{
    return notAvailable(command, message);
}

int ConfActions::addPlugin(ConfCommand& command, String& message)
{
    return needsServer(command, message);
}

void ConfActions::setIsnsServer(const String& host, int port)
{
    LOG_ALWAYS(LogConf, "iSNS registration is not available yet: server '%s:%d' not used.", host.data(), port);
}

ConfActions& ConfActions::orDefault(ConfActions* actions)
{
    static ConfActions defaults;
    return actions ? *actions : defaults;
}
