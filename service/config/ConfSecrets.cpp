#include "ConfSecrets.h"

// Compared without case: a secret must stay hidden however its name is written.
bool isSecretKey(const String& name)
{
    return name.equalsNoCase("Password") || name.equalsNoCase("CtlAuthServerSecret") ||
           name.equalsNoCase("CtlAuthClientSecret");
}

bool isSecretOption(const String& name)
{
    return name.equalsNoCase("chapLocalSecret") || name.equalsNoCase("chapPeerSecret");
}
