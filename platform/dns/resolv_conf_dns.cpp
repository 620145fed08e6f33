#include "platform/dns/resolv_conf_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/dns/resolv_conf_text.h"
#include "platform/paths/safe_file.h"
#include "platform/sys_error.h"

namespace platform::dns {

namespace {

constexpr const char* kBackupName = "resolv.conf.tobrelquin-backup";
// Present instead of the backup when there was no resolv.conf to keep.
constexpr const char* kAbsentName = "resolv.conf.tobrelquin-absent";

std::string Fail(const std::string& what, const std::string& path, int errnum) {
  return what + " " + path + " failed: " + ErrnoText(errnum);
}

// Reads the whole file; `exists` is false (and the result true) when there is none.
bool ReadAll(const std::string& path, std::string* out, bool* exists, std::string* err) {
  out->clear();
  *exists = false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    if (err) *err = Fail("open", path, errno);
    return false;
  }
  *exists = true;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      if (err) *err = Fail("read", path, e);
      return false;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool WriteAllAt(int fd, const std::string& content) {
  size_t off = 0;
  while (off < content.size()) {
    const ssize_t n = pwrite(fd, content.data() + off, content.size() - off,
                             static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Same inode, same mode. The new text goes over the old one before the file is cut to
// length, so a crash in between leaves our marker on the first line for the next run's repair.
bool WriteInPlace(const std::string& path, const std::string& content, std::string* err) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (err) *err = Fail("open", path, errno);
    return false;
  }
  bool ok = WriteAllAt(fd, content) && ftruncate(fd, static_cast<off_t>(content.size())) == 0;
  const int e = errno;
  fsync(fd);
  close(fd);
  if (!ok && err) *err = Fail("write", path, e);
  return ok;
}

// A complete backup or none, never written through a link planted at either name.
bool WriteFileAtomic(const std::string& path, const std::string& content, std::string* err) {
  int e = 0;
  if (platform::paths::ReplaceFile(path, content, 0644, &e)) return true;
  if (err) *err = Fail("write", path, e);
  return false;
}

// Our own files beside the executable count only when they are ours: a link or a file
// someone else placed there is neither read nor believed.
bool ReadOwn(const std::string& path, std::string* out, bool* exists, std::string* err) {
  int e = 0;
  if (platform::paths::ReadTrustedFile(path, out, exists, &e)) return true;
  if (err) *err = "refused " + path + ": " + ErrnoText(e) + " (a link or a file not ours)";
  return false;
}

bool Exists(const std::string& path) { return platform::paths::TrustedFileExists(path); }

}  // namespace

ResolvConfDns::ResolvConfDns(std::string backupDir, std::string resolvConfPath, LogFn log)
    : backup_dir_(std::move(backupDir)), path_(std::move(resolvConfPath)), log_(std::move(log)) {
  if (backup_dir_.empty()) backup_dir_ = ".";
}

std::string ResolvConfDns::BackupPath() const { return backup_dir_ + "/" + kBackupName; }

void ResolvConfDns::Log(const std::string& line) const {
  if (log_) log_(line);
}

bool ResolvConfDns::ApplyLocked(const std::string& owner, const std::vector<std::string>& servers,
                                bool* already, std::string* err) {
  *already = false;
  std::string current;
  bool exists = false;
  if (!ReadAll(path_, &current, &exists, err)) return false;
  const std::optional<std::string> holder = ManagedOwner(current);
  if (holder && *holder == owner) *already = true;
  if (!holder) {
    // Not ours: this is the original to give back later.
    const std::string absent = backup_dir_ + "/" + kAbsentName;
    if (exists) {
      if (!WriteFileAtomic(BackupPath(), current, err)) return false;
      unlink(absent.c_str());
    } else {
      if (!WriteFileAtomic(absent, "", err)) return false;
      unlink(BackupPath().c_str());
    }
    Log("SystemDns resolv.conf backed up to " + (exists ? BackupPath() : absent));
  }
  const std::string text = BuildManagedResolvConf(owner, servers, current);
  if (text == current) return true;
  return WriteInPlace(path_, text, err);
}

bool ResolvConfDns::RestoreLocked(const std::string& owner, std::string* err) {
  std::string current;
  bool exists = false;
  if (!ReadAll(path_, &current, &exists, err)) return false;
  const std::optional<std::string> holder = ManagedOwner(current);
  const std::string absent = backup_dir_ + "/" + kAbsentName;
  if (!holder) {
    // Someone else wrote the file since; our copy of the original is out of date.
    if (Exists(BackupPath()) || Exists(absent)) {
      unlink(BackupPath().c_str());
      unlink(absent.c_str());
      Log("SystemDns resolv.conf changed by another program; stale backup dropped");
    }
    return true;
  }
  if (*holder != owner) return true;  // another owner's change stands

  if (Exists(absent) && !Exists(BackupPath())) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
      if (err) *err = Fail("remove", path_, errno);
      return false;
    }
    unlink(absent.c_str());
    Log("SystemDns resolv.conf removed (there was none before)");
    return true;
  }
  std::string original;
  bool haveBackup = false;
  if (!ReadOwn(BackupPath(), &original, &haveBackup, err)) {
    Log("SystemDns " + (err ? *err : BackupPath() + " refused"));
    return false;
  }
  if (!haveBackup) {
    if (err) *err = "no backup of " + path_ + " at " + BackupPath();
    return false;
  }
  if (!WriteInPlace(path_, original, err)) return false;
  unlink(BackupPath().c_str());
  unlink(absent.c_str());
  Log("SystemDns resolv.conf restored from backup (" + owner + ")");
  return true;
}

bool ResolvConfDns::SetAdapterDns(const std::string& adapter,
                                  const std::vector<std::string>& servers, std::string* err) {
  if (!IsSafeAdapterName(adapter)) {
    if (err) *err = "invalid adapter name";
    return false;
  }
  const std::vector<std::string> usable = Ipv4Literals(servers);
  if (usable.empty()) {
    if (err) *err = "no IPv4 DNS server";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  bool already = false;
  if (!ApplyLocked(AdapterOwner(adapter), usable, &already, err)) return false;
  Log("SystemDns " + adapter + " DNS set " + usable.front());
  return true;
}

bool ResolvConfDns::ClearAdapterDns(const std::string& adapter, std::string* err) {
  if (!IsSafeAdapterName(adapter)) {
    if (err) *err = "invalid adapter name";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return RestoreLocked(AdapterOwner(adapter), err);
}

int ResolvConfDns::InstallSplitRedirect(const std::string& relayAddress, std::string* err) {
  const std::vector<std::string> relay = Ipv4Literals({relayAddress});
  if (relay.empty()) {
    if (err) *err = "invalid relay address";
    return kRedirectFailed;
  }
  std::lock_guard<std::mutex> lock(mu_);
  std::string current;
  bool exists = false;
  if (!ReadAll(path_, &current, &exists, err)) return kRedirectFailed;
  // Present only when it names this address: a relay that moved to another one is followed.
  const std::optional<std::string> holder = ManagedOwner(current);
  if (holder && *holder == kSplitOwner &&
      BuildManagedResolvConf(kSplitOwner, relay, current) == current) {
    return kRedirectAlreadyPresent;
  }
  bool already = false;
  if (!ApplyLocked(kSplitOwner, relay, &already, err)) return kRedirectFailed;
  return kRedirectInstalled;
}

int ResolvConfDns::ClearSplitRedirect(std::string* err) {
  std::lock_guard<std::mutex> lock(mu_);
  return RestoreLocked(kSplitOwner, err) ? 0 : kRedirectFailed;
}

void ResolvConfDns::DisableSmartNameResolution() {
  Log("SystemDns DisableSmartNameResolution: nothing to change on this system");
}

void ResolvConfDns::FlushCache() {
  // glibc keeps no cache of its own; only a caching resolver that reads resolv.conf has one.
  for (const char* sock : {"/run/nscd/socket", "/run/systemd/resolve/io.systemd.Resolve"}) {
    struct stat st{};
    if (stat(sock, &st) == 0) {
      Log(std::string("SystemDns caching resolver present (") + sock +
          "); its answers expire by their TTL");
      return;
    }
  }
}

}  // namespace platform::dns
