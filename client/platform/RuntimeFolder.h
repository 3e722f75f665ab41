#pragma once

#include <QString>

// The user's runtime folder: HALVEX_RUNTIME_DIR, XDG_RUNTIME_DIR, /run/user/<uid>, else
// /tmp/halvex-runtime-<uid>.
QString RuntimeFolder();
