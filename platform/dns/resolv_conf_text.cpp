/*
 * Builds and recognises a managed resolv.conf as plain strings, with no file access.
 * BuildManagedResolvConf puts the owner behind a fixed prefix on the first line and ManagedOwner
 * reads it back from there, so both depend on the same prefix. Ipv4Literals and IsSafeAdapterName
 * are the input checks; the builder writes what it is given without checking it.
 */
#include "platform/dns/resolv_conf_text.h"

#include <arpa/inet.h>

#include <sstream>

namespace platform::dns {

namespace {

constexpr const char* kMarkerPrefix = "# Tobrelquin DNS: ";

// The key must start the line and be followed by a space or tab: "search lan" is kept, "searchlan"
// and a bare "options" are not.
bool KeptFromOriginal(const std::string& line) {
  for (const char* key : {"search", "domain", "options"}) {
    const std::string k = key;
    if (line.compare(0, k.size(), k) == 0 && line.size() > k.size() &&
        (line[k.size()] == ' ' || line[k.size()] == '\t')) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string AdapterOwner(const std::string& adapter) { return "adapter " + adapter; }

std::optional<std::string> ManagedOwner(const std::string& content) {
  const std::string prefix = kMarkerPrefix;
  if (content.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  // Without a newline the owner might be cut short, so such text counts as not ours.
  const size_t end = content.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string owner = content.substr(prefix.size(), end - prefix.size());
  if (owner.empty()) return std::nullopt;
  return owner;
}

std::string BuildManagedResolvConf(const std::string& owner,
                                   const std::vector<std::string>& servers,
                                   const std::string& original) {
  std::string out = std::string(kMarkerPrefix) + owner + "\n";
  out += "# Written by Tobrelquin while connected; the original comes back on disconnect.\n";
  for (const std::string& s : servers) out += "nameserver " + s + "\n";
  std::istringstream in(original);
  std::string line;
  // Comment and nameserver lines fail the filter, so text built here earlier can be passed as the
  // original without markers piling up.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (KeptFromOriginal(line)) out += line + "\n";
  }
  return out;
}

std::vector<std::string> Ipv4Literals(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  for (const std::string& s : servers) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) == 1) out.push_back(s);
  }
  return out;
}

bool IsSafeAdapterName(const std::string& adapter) {
  if (adapter.empty() || adapter.size() > 64) return false;
  for (char c : adapter) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace platform::dns
