#pragma once
#include "ScsiFilter.h"

// Keeps an exported disk's medium and mode parameters unchanged and marks its mode data
// write-protected, so that initiators mount it read-only.
class ScsiFilterReadOnly : public ScsiFilter {
public:
    bool beforeDispatch(ScsiTaskLink& task) override;
    bool afterDispatch(ScsiTaskLink& task, bool succeeded) override;
};
