#pragma once

#include <QString>

// The help page beside the program.
QString HelpFilePath();
// Opens it in the desktop's browser; false when there is none to open.
bool OpenHelpFile();
