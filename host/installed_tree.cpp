#include "host/installed_tree.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace host {

std::optional<std::string> UntrustedReason(const struct stat& st) {
  if (st.st_uid != 0) return "not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return std::nullopt;
}

namespace {

std::optional<std::string> CheckPath(const std::string& path) {
  struct stat st {};
  // stat follows a link: the folder holding the link is checked on its own.
  if (::stat(path.c_str(), &st) != 0) return path + ": missing";
  if (auto why = UntrustedReason(st)) return path + ": " + *why;
  return std::nullopt;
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
  std::error_code ec;
  fs::recursive_directory_iterator it(data / "assets", ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (auto why = CheckPath(it->path().string())) return why;
  }
  if (ec) return (data / "assets").string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace host
