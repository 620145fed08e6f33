// An elevated host loads code and pictures from data/ beside it; in an installed tree only
// root may be able to change them.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace host {

// The file the install step writes beside the executable; a build tree has none.
constexpr const char* kInstalledMarker = "tobrelquin.installed";

// Why one file or folder could be changed by someone other than root, or nothing when it can't.
std::optional<std::string> UntrustedReason(const struct stat& st);

// Checks data/, data/app.so, data/assets (and everything in it) and the folder holding data/.
// Answers the first problem found, or nothing when the tree is root's alone.
std::optional<std::string> CheckInstalledTree(const std::string& dataFolder);

}  // namespace host
