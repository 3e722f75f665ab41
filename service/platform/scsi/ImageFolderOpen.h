#pragma once
#include <string>
#include <vector>

#include "UniqueFd.h"

// How an image's path fares against the folders that ImageFolders lists (';' between them).
enum class ImageFolderOpen {
    Outside,        // its path names no listed folder: its opener's own rules hold
    Opened,         // a regular file that lies, by its real path, beneath its folder
    LeadsOut,       // named beneath a folder, but what it leads to lies outside it
    FolderRefused,  // its folder holds a link on its own path, or is gone: it serves nothing
    Missing,        // no such file
    NotRegular,     // not a regular file
    Unopenable,     // any other failure to open it (error holds the errno)
};

struct ImageFolderResult {
    ImageFolderOpen outcome = ImageFolderOpen::Outside;
    std::string folder;   // the listed folder it was checked against
    std::string problem;  // FolderRefused: what imageFolderProblem says of the folder
    int error = 0;        // Unopenable: the errno
};

// The listed folders, in order, empty entries left out.
std::vector<std::string> imageFolderList(const std::string& folders);

// Why a listed folder serves nothing ("is named through a link", ...), or empty: a folder is
// taken as its path is written, an absolute path without ".." and with no link on it.
std::string imageFolderProblem(const std::string& folder);

// A path that names a listed folder (as written, or once "." and ".." are taken away) is
// opened, and the descriptor is kept only when what it holds is a regular file whose real path
// lies beneath that folder: a link inside that stays inside serves, whatever its kind, and what
// is checked is what is served, however names change meanwhile. fd is set only when Opened.
ImageFolderResult openInImageFolder(const std::string& path, const std::string& folders, int flags, UniqueFd& fd);

// What is wrong with the image, as the rest of a sentence that names it ("leads out of the image
// folder '/srv/images' through a link"); empty for Outside and Opened.
std::string imageFolderText(const std::string& path, const ImageFolderResult& result);
