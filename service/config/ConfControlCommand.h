#pragma once
#include "ConfCommand.h"

// The control command acl: it edits the access tables of the XML document when written.
class ConfControlCommand : public ConfCommand {
public:
    ConfControlCommand() = default;

    void writeXml(Configuration* configuration, const String& section) override;
};
