#pragma once

#include <string>

namespace morvik {

// The user's runtime folder: HALVEX_RUNTIME_DIR, XDG_RUNTIME_DIR, /run/user/<uid>, else a private
// folder under /tmp.
std::string runtimeFolder();
// <runtime>/pellan, the daemon's private folder (mode 0700): its socket and the drives' mounts.
std::string pellanFolder();
std::string pellanSocketPath();
// True when the folder belongs to this user and is mode 0700 (no one else placed the socket).
bool isPrivateFolder(const std::string& path);
// Makes the folder if needed; true when it exists, belongs to this user and is mode 0700.
bool makePrivateFolder(const std::string& path);

}
