#pragma once

#include <QString>

// The user's runtime folder: HALVEX_RUNTIME_DIR, XDG_RUNTIME_DIR, /run/user/<uid>, else
// /tmp/halvex-runtime-<uid>; the same rule as the initiator daemon's, which keeps its drives there.
QString RuntimeFolder();
// The medium file of a mounted drive: <runtime>/pellan/<letter>/medium.
QString DriveMediumPath(QChar letter);
