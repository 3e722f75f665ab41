#pragma once

#include "PellanMessage.h"

#include <optional>
#include <string>
#include <vector>

namespace pellan {

// "TargetName=" + the target's name, the form of every record, remote and local alike;
// none when it does not fit a record's name field with its terminating zero, or when it is not
// printable text (no iSCSI name holds a control character).
std::optional<std::string> recordName(const std::string& targetName);
// The target's name from a record's name; none without the "TargetName=" in front.
std::optional<std::string> targetNameOf(const std::string& recordName);
// Records of the names that fit, numbered in order, at most a list's 31.
std::vector<morvik::PellanRecord> remoteRecords(const std::vector<std::string>& targetNames);

}
