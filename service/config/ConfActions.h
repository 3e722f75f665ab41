#pragma once
#include "String.h"

class ConfCommand;

// The flag of add and allow for a command read from the configuration file.
constexpr int ConfFromFile = 1;

// What applying the configuration does outside the configuration itself. The server supplies
// the real operations by deriving from this; without it, or until a command's owner is built,
// the default refuses the command and says why.
class ConfActions {
public:
    virtual ~ConfActions() = default;

    virtual int add(ConfCommand& command, String& message, int flag);
    // From the file, a refused record still closes its device (it authenticates nobody).
    virtual int allow(ConfCommand& command, String& message, int flag);
    virtual int addNotification(ConfCommand& command, String& message);
    virtual int addPlugin(ConfCommand& command, String& message);
    // Replaces the configured iSNS servers by this one.
    virtual void setIsnsServer(const String& host, int port);

    // `actions`, or the defaults when there is none.
    static ConfActions& orDefault(ConfActions* actions);
};
