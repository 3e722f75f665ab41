#include "ConfActions.h"

#include "ConfCommand.h"

namespace {

// Targets, credentials, notifications and providers exist only inside the iSCSI server, which
// overrides these.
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
    return needsServer(command, message);
}

int ConfActions::addPlugin(ConfCommand& command, String& message)
{
    return needsServer(command, message);
}

// Without the iSCSI server there are no targets to register.
void ConfActions::setIsnsServer(const String&, int)
{
}

ConfActions& ConfActions::orDefault(ConfActions* actions)
{
    static ConfActions defaults;
    return actions ? *actions : defaults;
}
