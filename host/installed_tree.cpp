/*
 * Looks for anything in an installed tree that someone other than root could change, and returns
 * the first reason found or nothing. CheckInstalledTree and CheckWebLauncher apply CheckPath to
 * the items themselves and CheckAncestors to the folders above, which follow a looser rule for
 * sticky folders.
 */
#include "host/installed_tree.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace host {

std::optional<std::string> UntrustedReason(const struct stat& st) {
  if (st.st_uid != 0) return "not owned by root";
  // Mode 0755 passes, 0775 doesn't.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  // Limited to regular files because folders commonly have several links by nature.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return "has another hard link";
  return std::nullopt;
}

std::optional<std::string> UntrustedAncestorReason(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (st.st_uid != 0) return "not owned by root";
  // In a sticky folder users can't rename entries they don't own, so 1777 passes where 0777
  // doesn't.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
    return "writable by group or others";
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> CheckPath(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, not its target. Any failure, not just absence, is reported as
  // missing.
  if (::lstat(path.c_str(), &st) != 0) return path + ": missing";
  // A link's target lies wherever its folder's owner chose.
  if (S_ISLNK(st.st_mode)) return path + ": a symbolic link";
  if (auto why = UntrustedReason(st)) return path + ": " + *why;
  return std::nullopt;
}

// Whoever may rename a folder above the tree may put another tree in its place.
std::optional<std::string> CheckAncestors(const std::filesystem::path& folder) {
  std::error_code ec;
  // Links are resolved first so that the walk climbs the real parents.
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return folder.string() + ": " + ec.message();
  // Starts above `folder`, which the callers check with CheckPath: for /opt/app it tests /opt,
  // then / itself before ending.
  for (std::filesystem::path p = real.parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return p.string() + ": missing";
    if (auto why = UntrustedAncestorReason(st)) return p.string() + ": " + *why;
    if (p == p.root_path()) return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> CheckInstalledTree(const std::string& dataFolder) {
  namespace fs = std::filesystem;
  const fs::path data(dataFolder);
  std::vector<std::string> paths = {data.parent_path().string(), data.string(),
                                    (data / "app.so").string(), (data / "assets").string()};
  for (const auto& p : paths) {
    if (auto why = CheckPath(p)) return why;
  }
  if (auto why = CheckAncestors(data.parent_path())) return why;
  std::error_code ec;
  fs::recursive_directory_iterator it(data / "assets", ec), end;
  // A failed increment also moves the iterator to the end, so ec is tested after the loop;
  // otherwise an unreadable folder would count as passed.
  for (; !ec && it != end; it.increment(ec)) {
    if (auto why = CheckPath(it->path().string())) return why;
  }
  if (ec) return (data / "assets").string() + ": " + ec.message();
  return std::nullopt;
}

std::optional<std::string> CheckWebLauncher(const std::string& exeFolder) {
  const std::string launcher = exeFolder + "/" + kWebLauncherName;
  for (const auto& p : {exeFolder, launcher}) {
    if (auto why = CheckPath(p)) return why;
  }
  struct stat st {};
  // CheckPath accepts folders too, so the file type is tested separately.
  if (::lstat(launcher.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return launcher + ": not a regular file";
  }
  return CheckAncestors(exeFolder);
}

}  // namespace host
