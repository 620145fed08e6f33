// The snapshot file: its one line, where it lies, and reading and writing it safely.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "host/route_guard/physical_default.h"
#include "platform/paths/safe_file.h"

namespace {

// Every access to the snapshot file, whichever guard makes it.
std::mutex file_mutex;

constexpr const char* kFileName = "physical_default_route.snap";

// The 32-bit field as a little-endian machine reads the network-order bytes.
uint32_t GatewayFileValue(uint32_t gateway) {
  const auto* b = reinterpret_cast<const unsigned char*>(&gateway);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint32_t GatewayFromFileValue(uint32_t v) {
  uint32_t gateway;
  auto* b = reinterpret_cast<unsigned char*>(&gateway);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  return gateway;
}

template <typename T>
bool Number(std::string_view s, T* out) {
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string PhysicalDefault::FormatSnapshotLine(const PhysicalDefaultSnapshot& r) {
  char buf[128];
  snprintf(buf, sizeof buf, "1 %" PRIu64 " %" PRIu32 " %" PRIu32 " %" PRIu32 " ", r.luid,
           r.if_index, GatewayFileValue(r.gateway), r.metric);
  return std::string(buf) + r.gateway_text + "\n";
}

bool PhysicalDefault::ParseSnapshotLine(std::string_view line, PhysicalDefaultSnapshot* out) {
  *out = PhysicalDefaultSnapshot{};
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  while (fields.size() < 6) {
    size_t sp = line.find(' ');
    fields.push_back(line.substr(0, sp));
    if (sp == std::string_view::npos) break;
    line.remove_prefix(sp + 1);
    if (fields.size() == 5) {  // the rest is the text field, possibly empty
      fields.push_back(line);
      break;
    }
  }
  if (fields.size() < 5) return false;
  uint32_t flag, if_index, gateway, metric;
  uint64_t luid;
  if (!Number(fields[0], &flag) || !Number(fields[1], &luid) || !Number(fields[2], &if_index) ||
      !Number(fields[3], &gateway) || !Number(fields[4], &metric)) {
    return false;
  }
  std::string_view text = fields.size() > 5 ? fields[5] : std::string_view();
  if (text.size() > 63) return false;
  for (char c : text) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  // On this system the LUID is the interface index; a line where they differ is not ours.
  if (flag == 0 || luid != if_index) return false;
  out->valid = true;
  out->luid = luid;
  out->if_index = if_index;
  out->gateway = GatewayFromFileValue(gateway);
  out->metric = metric;
  out->gateway_text = std::string(text);
  return out->gateway != 0;
}

std::string PhysicalDefault::SnapshotPathBeside(const std::string& log) {
  size_t cut = log.find_last_of("\\/");
  if (cut == std::string::npos) return kFileName;
  return log.substr(0, cut + 1) + kFileName;
}

std::string PhysicalDefault::SnapshotPath() const {
  return SnapshotPathBeside(deps_.debug_log_path ? deps_.debug_log_path() : std::string());
}

void PhysicalDefault::Persist(const PhysicalDefaultSnapshot& record) {
  std::lock_guard<std::mutex> lock(file_mutex);
  if (!record.valid) return;
  const std::string path = SnapshotPath();
  // Written beside the file and renamed over it, so a crash never leaves half a line and a
  // link planted at either name is never followed.
  const std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    ok = WriteAll(fd, FormatSnapshotLine(record)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
  }
  if (!ok) {
    Log("PhysicalDefault Persist open failed");
    return;
  }
  Log("PhysicalDefault Persist gw=" + record.gateway_text);
}

bool PhysicalDefault::LoadSnapshot(PhysicalDefaultSnapshot* out) {
  if (!out) return false;
  *out = PhysicalDefaultSnapshot{};
  std::string line;
  {
    std::lock_guard<std::mutex> lock(file_mutex);
    const std::string path = SnapshotPath();
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) Log("PhysicalDefault snapshot refused: " + path + " is a link");
      return false;
    }
    struct stat st{};
    char buf[511];
    ssize_t n = 0;
    const bool statOk = fstat(fd, &st) == 0;
    // Root acts on it: only root's own file that others cannot write is believed.
    if (statOk && S_ISREG(st.st_mode) && !platform::paths::TrustedFileStat(st)) {
      Log("PhysicalDefault snapshot refused: " + path + " is not root's own file");
    } else if (statOk && S_ISREG(st.st_mode)) {
      do {
        n = read(fd, buf, sizeof buf);
      } while (n < 0 && errno == EINTR);
    }
    close(fd);
    if (n <= 0) return false;
    line.assign(buf, static_cast<size_t>(n));
  }
  size_t nl = line.find('\n');
  // A last line without its line feed counts; 511 bytes without one are no line of ours.
  if (nl == std::string::npos && line.size() == 511) return false;
  return ParseSnapshotLine(std::string_view(line).substr(0, nl), out);
}

void PhysicalDefault::DeleteSnapshotFile() {
  std::lock_guard<std::mutex> lock(file_mutex);
  unlink(SnapshotPath().c_str());
}

