#pragma once
#include <string>

#include "UniqueFd.h"

// How an image's path fares against the folders that ImageFolders lists (';' between them).
enum class ImageFolderOpen {
    Outside,      // beneath no listed folder: its opener's own rules hold
    Opened,       // a regular file, opened beneath its folder
    Escapes,      // beneath a folder by name, but ".." or a link leads out of it
    NotRegular,   // missing, or not a regular file
};

// A path whose text names a file beneath a listed folder is opened from that folder's descriptor
// with no step out of it (links inside it may stay), and only a regular file is kept: the file
// served is the file checked, whatever replaces a name in the folder later.
ImageFolderOpen openInImageFolder(const std::string& path, const std::string& folders, int flags, UniqueFd& fd);
