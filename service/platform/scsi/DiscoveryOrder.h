#pragma once
#include <string>
#include <vector>

#include "ScsiName.h"

// Discovery walks drive letters C to Z, then Cdrom, PhysicalDrive, Tape and Changer 0 to 31.
// The Windows forms of the names that this walk reaches, in its order, each once.
std::vector<std::string> discoveryList(const std::vector<ScsiName>& names);
