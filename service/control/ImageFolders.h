#pragma once
#include "String.h"

class ConfCommand;

// Why `path` may not become a device's file by a control command, or empty: only a regular
// file that its path names beneath one of the folders of `folders` (';' between them) and that
// lies there by its real path may. The control protocol runs as root for whoever knows the
// password; the configuration file is the host's own.
String imageFileProblem(const String& path, const String& folders);

// The first refused file option ("file", any case) of the command, with the reason in message.
bool refusedImageFile(const ConfCommand& command, String& message);
