// Scratch folders and files of a test on the host.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "rig/rig.h"

namespace rig {

// Gives a test a uniquely named folder under /tmp that goes with its owner, and reads and writes
// whole files as raw bytes.
TempDir::TempDir(const std::string& tag) {
  std::string tmpl = "/tmp/tbq-" + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw RigError("mkdtemp failed for " + tmpl);
  path_ = tmpl;
  // mkdtemp makes the folder 0700; this lets other accounts enter it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // Closing before the check makes a failed final flush count as an error.
  f.close();
  if (!f) throw RigError("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rig
