// An elevated host loads code and pictures from data/ beside it; in an installed tree only
// root may be able to change them, or the folders above them.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace host {

// The file the install step writes beside the executable; a build tree has none.
constexpr const char* kInstalledMarker = "tobrelquin.installed";

// Why one file or folder of the tree could be changed by someone other than root, or nothing
// when it can't. A regular file with a second hard link counts: its other name may lie anywhere.
std::optional<std::string> UntrustedReason(const struct stat& st);

// Why a folder above the tree lets someone other than root rename what it holds, or nothing:
// it must be root's and writable by no one else, unless it is sticky (/tmp).
std::optional<std::string> UntrustedAncestorReason(const struct stat& st);

// The program beside the executable through which an elevated host's web engine starts its
// helper as the web account. Root runs it, so only root may be able to change it.
constexpr const char* kWebLauncherName = "tobrelquin-webproc";

// Checks data/, data/app.so, data/assets (and everything in it, none of it a symbolic link),
// the folder holding data/ and every folder above that one. Answers the first problem found,
// or nothing when the tree is root's alone.
std::optional<std::string> CheckInstalledTree(const std::string& dataFolder);

// Checks the web launcher in exeFolder as the tree's files are checked (a regular file, not a
// symbolic link), the folder itself and every folder above it; in a build tree too.
std::optional<std::string> CheckWebLauncher(const std::string& exeFolder);

}  // namespace host
