#pragma once

#include <string>

namespace morvik {

// The user's runtime folder: HALVEX_RUNTIME_DIR, XDG_RUNTIME_DIR, /run/user/<uid>, else a private
// folder under /tmp; empty when that one is not this user's own.
std::string runtimeFolder();
// <temporaryFolder>/halvex-runtime-<uid>, made mode 0700 when missing; empty when it exists but
// is not a folder that this user owns.
std::string temporaryRuntimeFolder(const std::string& temporaryFolder);
// <runtime>/pellan, the daemon's private folder (mode 0700): its socket and the drives' mounts.
// Both are empty without a runtime folder.
std::string pellanFolder();
std::string pellanSocketPath();
// True when the folder belongs to this user and is mode 0700 (no one else placed the socket).
bool isPrivateFolder(const std::string& path);
// Makes the folder if needed; true when it exists, belongs to this user and is mode 0700.
bool makePrivateFolder(const std::string& path);

}
