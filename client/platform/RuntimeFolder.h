#pragma once

#include <QString>

// The user's runtime folder: HALVEX_RUNTIME_DIR, XDG_RUNTIME_DIR, /run/user/<uid>, else the
// fallback folder under /tmp; empty when that one is not a private folder of this user.
QString RuntimeFolder();
// <temporaryFolder>/halvex-runtime-<uid>, as pellan's library names it.
QString FallbackRuntimeFolder(const QString& temporaryFolder = "/tmp");
// Makes the folder mode 0700 if needed; true when it is a folder (no link) that this user owns,
// now mode 0700. Whoever owns it could replace what lies in it.
bool MakePrivateFolder(const QString& path);
