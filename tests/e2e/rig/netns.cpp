// Namespaces, veth pairs and /etc/netns files.
#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "rig/rig.h"
#include "rig/rig_internal.h"

namespace fs = std::filesystem;

namespace rig {

namespace {

// Creates named network namespaces, links them with veth pairs and fills their /etc/netns folders,
// mostly by running the ip tool. Names carry the creator's pid, which lets a later run with the
// same tag find and remove what a dead process left behind. This counter numbers both namespaces
// and default veth device names, so they stay distinct within a process. Constructors undo a
// partial setup before rethrowing, since their destructors would not run.
std::atomic<int> g_counter{0};

// Excluding dashes keeps "tbq-TAG-PID-N" parseable, and the narrow alphabet lets names go unquoted
// into shell commands.
bool ValidTag(const std::string& tag) {
  if (tag.empty() || tag.size() > 16) return false;
  for (char c : tag) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

void KillPidsIn(const std::string& name) {
  CmdResult r = Run({"ip", "netns", "pids", name}, 10s);
  std::istringstream in(r.output);
  long pid;
  while (in >> pid) {
    if (pid > 1 && pid != getpid()) kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

void RemoveNamespace(const std::string& name) {
  // Processes go first, because a running one would keep the namespace alive after its name is
  // deleted. Failures are ignored, so a name that does not exist is fine.
  KillPidsIn(name);
  Run({"ip", "netns", "del", name}, 10s);
  std::error_code ec;
  fs::remove_all("/etc/netns/" + name, ec);
}

// "tbq-TAG-PID-N" of a process that no longer exists.
void SweepStale(const std::string& tag) {
  const std::string prefix = "tbq-" + tag + "-";
  // Names are gathered before any removal, so the folders do not change while being listed; the
  // set merges names found in both.
  std::set<std::string> names;
  std::error_code ec;
  for (const char* dir : {"/run/netns", "/etc/netns"}) {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      std::string n = it->path().filename().string();
      if (n.rfind(prefix, 0) == 0) names.insert(n);
    }
    ec.clear();
  }
  for (const std::string& n : names) {
    std::string rest = n.substr(prefix.size());
    // For tag "web", "tbq-web-1234-0" leaves "1234-0": the dash is at 4, and strtol must stop
    // exactly there, giving pid 1234. Other shapes are left alone.
    size_t dash = rest.find('-');
    if (dash == std::string::npos) continue;
    char* end = nullptr;
    long pid = strtol(rest.c_str(), &end, 10);
    if (end != rest.c_str() + dash || pid <= 0) continue;
    // Signal 0 only probes. Just ESRCH proves the process gone; EPERM means it exists under
    // another account.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    RemoveNamespace(n);
  }
}

}  // namespace

// Single quotes stop all shell expansion; an inner quote closes the string, adds an escaped quote
// and reopens it, so a'b becomes 'a'\''b'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

Netns::Netns(const std::string& tag) {
  if (!ValidTag(tag)) throw RigError("bad namespace tag: " + tag);
  SweepStale(tag);
  name_ = "tbq-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
  RemoveNamespace(name_);  // a namespace of a dead process whose pid we now have
  rig::ShOk("ip netns add " + name_);
  try {
    rig::ShOk("ip -n " + name_ + " link set lo up");
    // Host code run inside writes /etc/resolv.conf; this keeps it off the machine's file.
    WriteEtcFile("resolv.conf", "# resolv.conf of a test namespace\n");
  } catch (...) {
    RemoveNamespace(name_);
    throw;
  }
}

Netns::~Netns() { RemoveNamespace(name_); }

std::string Netns::EtcDir() const { return "/etc/netns/" + name_; }

CmdResult Netns::Sh(const std::string& script, Millis limit) const {
  // The script is passed as one argument to the inner shell, so it needs no outer quoting. "ip
  // netns exec" also binds the namespace's /etc/netns files over /etc.
  return Run({"ip", "netns", "exec", name_, "/bin/sh", "-c", script}, limit);
}

std::string Netns::ShOk(const std::string& script, Millis limit) const {
  CmdResult r = Sh(script, limit);
  if (!r.ok()) {
    throw RigError("command in " + name_ + " failed (exit " + std::to_string(r.exit_code) +
                   (r.timed_out ? ", timed out" : "") + "): " + script + "\n" + r.output);
  }
  return r.output;
}

void Netns::AddLoAddress(const std::string& cidr) const {
  rig::ShOk("ip -n " + name_ + " addr add " + ShellQuote(cidr) + " dev lo");
}

void Netns::SetDefaultRoute(const std::string& gateway, const std::string& dev,
                            uint32_t metric) const {
  // "replace" also works when such a route exists. A metric of 0 is left out, which leaves the
  // choice to the kernel.
  std::string cmd = "ip -n " + name_ + " route replace default via " + ShellQuote(gateway);
  if (!dev.empty()) cmd += " dev " + ShellQuote(dev);
  if (metric != 0) cmd += " metric " + std::to_string(metric);
  rig::ShOk(cmd);
}

int Netns::IfIndex(const std::string& dev) const {
  std::string out = rig::ShOk("ip -n " + name_ + " -o link show dev " + ShellQuote(dev));
  // One-line output starts with the index, as in "7: tqa0@if8: ...", and atoi stops at the colon.
  int idx = atoi(out.c_str());
  if (idx <= 0) throw RigError("no index for " + dev + " in " + name_ + ": " + out);
  return idx;
}

void Netns::WriteEtcFile(const std::string& relpath, const std::string& content) const {
  // Keeps the target under EtcDir, since joining an absolute path would discard that folder. Any
  // ".." is refused, even inside a file name.
  if (relpath.empty() || relpath[0] == '/' || relpath.find("..") != std::string::npos) {
    throw RigError("bad /etc/netns path: " + relpath);
  }
  fs::path p = fs::path(EtcDir()) / relpath;
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f.good()) throw RigError("cannot write " + p.string());
}

void Netns::RemoveEtcFile(const std::string& relpath) const {
  // An empty path would name the whole folder, which remove_all would delete recursively.
  if (relpath.empty() || relpath[0] == '/' || relpath.find("..") != std::string::npos) {
    throw RigError("bad /etc/netns path: " + relpath);
  }
  std::error_code ec;
  fs::remove_all(fs::path(EtcDir()) / relpath, ec);
}

void Netns::InstallTrustStore(const std::string& ca_pem_file) const {
  std::ifstream in(ca_pem_file, std::ios::binary);
  if (!in) throw RigError("cannot read " + ca_pem_file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string pem = ss.str();

  FILE* f = fopen(ca_pem_file.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  if (!cert) throw RigError("not a PEM certificate: " + ca_pem_file);
  // OpenSSL finds a CA in a certificate folder by its subject hash, eight hex digits plus ".0".
  // Only the first certificate in the file is hashed.
  char hash[16];
  snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert));
  X509_free(cert);

  WriteEtcFile("ssl/certs/ca-certificates.crt", pem);
  WriteEtcFile(std::string("ssl/certs/") + hash + ".0", pem);
  // The "ssl" folder will hide the machine's /etc/ssl, so its configuration is copied along; if
  // there is none, an empty file is written.
  std::ifstream cnf("/etc/ssl/openssl.cnf", std::ios::binary);
  std::stringstream cs;
  if (cnf) cs << cnf.rdbuf();
  WriteEtcFile("ssl/openssl.cnf", cs.str());
  fs::create_directories(fs::path(EtcDir()) / "ssl/private");
}

Subnet AllocateSubnet() {
  // 198.18.0.0/16 holds 16384 /30s; spread processes by pid so parallel runs do not meet.
  // 198.19.0.0/16 stays free for addresses inside the tunnels (pools, networks behind them).
  static std::atomic<uint32_t> next{0};
  uint32_t slot = (static_cast<uint32_t>(getpid()) * 64u + next++) % 16384u;
  uint32_t base = (198u << 24) | (18u << 16) | (slot * 4u);
  auto text = [](uint32_t v) {
    in_addr a{htonl(v)};
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return std::string(buf);
  };
  return Subnet{text(base), text(base + 1), text(base + 2), 30};
}

Veth::Veth(const Netns& a, const Netns& b, std::string da, std::string db) : ns_a_(a.name()) {
  int n = g_counter++;
  dev_a = da.empty() ? "tqa" + std::to_string(n) : std::move(da);
  dev_b = db.empty() ? "tqb" + std::to_string(n) : std::move(db);
  Subnet s = AllocateSubnet();
  addr_a = s.first;
  addr_b = s.second;
  prefix = s.prefix;
  // Created directly inside the two namespaces: the host namespace never sees the names.
  rig::ShOk("ip -n " + a.name() + " link add " + ShellQuote(dev_a) + " type veth peer name " +
            ShellQuote(dev_b) + " netns " + b.name());
  try {
    rig::ShOk("ip -n " + a.name() + " addr add " + cidr_a() + " dev " + ShellQuote(dev_a));
    rig::ShOk("ip -n " + b.name() + " addr add " + cidr_b() + " dev " + ShellQuote(dev_b));
    rig::ShOk("ip -n " + a.name() + " link set " + ShellQuote(dev_a) + " up");
    rig::ShOk("ip -n " + b.name() + " link set " + ShellQuote(dev_b) + " up");
  } catch (...) {
    // Deleting this end takes its peer along, wherever the setup stopped.
    Run({"ip", "-n", ns_a_, "link", "del", dev_a}, 10s);
    throw;
  }
}

Veth::~Veth() {
  // Deleting one end removes both; harmless when the namespace is already gone.
  Run({"ip", "-n", ns_a_, "link", "del", dev_a}, 10s);
}

std::string Veth::network() const {
  in_addr a{};
  inet_pton(AF_INET, addr_a.c_str(), &a);
  uint32_t v = ntohl(a.s_addr) & ~((1u << (32 - prefix)) - 1u);
  a.s_addr = htonl(v);
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(prefix);
}

}  // namespace rig
