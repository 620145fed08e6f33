/*
 * Translates between the config structs and the line-based text protocol of a WireGuard driver.
 * BuildSetRequest checks the whole configuration, then writes it as key=value lines closed by an
 * empty line. The two parsers run ForEachLine over an answer and accept it only when it is
 * complete and carries an errno line. They report that number without judging it, so the caller
 * must still check it for zero.
 */
#include "platform/wireguard/uapi.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

namespace platform::wireguard {

namespace {

void AppendHex(std::string* s, const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (uint8_t b : k) {
    *s += kDigits[b >> 4];
    *s += kDigits[b & 15];
  }
}

// Takes exactly 64 lower-case digits; "1f" becomes 1 * 16 + 15 = 31. A bad digit returns false
// with the bytes before it already written.
bool Unhex(std::string_view s, Key* k) {
  if (s.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (int j = 0; j < 2; ++j) {
      char c = s[2 * i + j];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    (*k)[i] = uint8_t(v);
  }
  return true;
}

std::string Ip(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

template <typename T>
bool Number(std::string_view s, T* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole text must be the number: "12x" stops early and fails, as does a value too large for
  // T.
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Calls fn(key, value) for each "key=value" line up to the empty line; false on a line
// without "=".
template <typename Fn>
bool ForEachLine(std::string_view answer, Fn fn) {
  while (!answer.empty()) {
    size_t nl = answer.find('\n');
    // A last line without its newline means the answer was cut short. Running out of text before
    // the empty line fails for the same reason.
    if (nl == std::string_view::npos) return false;
    std::string_view line = answer.substr(0, nl);
    answer.remove_prefix(nl + 1);
    if (line.empty()) return true;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    if (!fn(line.substr(0, eq), line.substr(eq + 1))) return false;
  }
  return false;
}

}  // namespace

bool BuildSetRequest(const InterfaceConfig& config, std::string* request, std::string* reason,
                     const std::vector<Key>* current_peers) {
  // Everything is checked before any text is built, so a refused configuration leaves *request
  // untouched.
  for (const PeerConfig& p : config.peers) {
    if (p.endpoint && p.endpoint->sin_family != AF_INET) {
      *reason = "endpoint is not IPv4";
      return false;
    }
    for (const AllowedIp& a : p.allowed_ips) {
      if (a.cidr > 32) {
        *reason = "allowed IP prefix above 32";
        return false;
      }
    }
  }
  // The request holds the private key: one buffer, reserved for the longest lines, that
  // never grows, so no copy of the key is left in memory freed on the way.
  size_t bound = 128 + (current_peers ? current_peers->size() * 96 : 0);
  // The fixed lines of a peer need at most 76 + 31 + 36 + 25 = 168 bytes, and an allowed IP at
  // most 30. A new or longer line must be counted here too, or the buffer may grow.
  for (const PeerConfig& p : config.peers) bound += 256 + p.allowed_ips.size() * 32;
  std::string r;
  r.reserve(bound);
  r += "set=1\n";
  if (config.private_key) {
    r += "private_key=";
    AppendHex(&r, *config.private_key);
    r += "\n";
  }
  if (config.listen_port) r += "listen_port=" + std::to_string(*config.listen_port) + "\n";
  // Knowing the current peers, only those absent from the new configuration are removed: with A
  // and B running and B and C wanted, A is removed while B is updated in place. Without that list
  // the driver is told to replace them all.
  if (config.replace_peers && current_peers) {
    for (const Key& k : *current_peers) {
      bool kept = std::any_of(config.peers.begin(), config.peers.end(),
                              [&](const PeerConfig& p) { return p.public_key == k; });
      if (!kept) {
        r += "public_key=";
        AppendHex(&r, k);
        r += "\nremove=true\n";
      }
    }
  } else if (config.replace_peers) {
    r += "replace_peers=true\n";
  }
  for (const PeerConfig& p : config.peers) {
    // The key line opens a peer's section, and the lines after it apply to that peer, so it has to
    // come first.
    r += "public_key=";
    AppendHex(&r, p.public_key);
    r += "\n";
    if (p.endpoint) {
      r += "endpoint=" + Ip(p.endpoint->sin_addr) + ":" +
           std::to_string(ntohs(p.endpoint->sin_port)) + "\n";
    }
    r += "persistent_keepalive_interval=" + std::to_string(p.persistent_keepalive) + "\n";
    if (p.replace_allowed_ips) r += "replace_allowed_ips=true\n";
    for (const AllowedIp& a : p.allowed_ips) {
      r += "allowed_ip=" + Ip(a.address) + "/" + std::to_string(a.cidr) + "\n";
    }
  }
  r += "\n";
  *request = std::move(r);
  return true;
}

bool ParseErrno(std::string_view answer, int* errnum) {
  bool found = false;
  bool ok = ForEachLine(answer, [&](std::string_view k, std::string_view v) {
    if (k == "errno") found = Number(v, errnum);
    return true;
  });
  return ok && found;
}

bool ParseGetAnswer(std::string_view answer, InterfaceStats* stats, int* errnum) {
  stats->peers.clear();
  bool found_errno = false;
  uint64_t hs_sec = 0, hs_nsec = 0;
  // The handshake time arrives as two separate lines, so it is put together once the peer is
  // complete: 5 s and 7 ns give 5000000007. The reset keeps one peer's time from reaching the
  // next.
  auto finish_peer = [&] {
    if (!stats->peers.empty()) {
      stats->peers.back().last_handshake_ns = hs_sec * 1000000000ull + hs_nsec;
    }
    hs_sec = hs_nsec = 0;
  };
  bool ok = ForEachLine(answer, [&](std::string_view k, std::string_view v) {
    if (k == "errno") return found_errno = Number(v, errnum);
    if (k == "public_key") {
      finish_peer();
      stats->peers.emplace_back();
      return Unhex(v, &stats->peers.back().public_key);
    }
    if (stats->peers.empty()) return true;  // interface lines, the private key among them
    PeerStats& p = stats->peers.back();
    if (k == "rx_bytes") return Number(v, &p.rx_bytes);
    if (k == "tx_bytes") return Number(v, &p.tx_bytes);
    if (k == "last_handshake_time_sec") return Number(v, &hs_sec);
    if (k == "last_handshake_time_nsec") return Number(v, &hs_nsec);
    // Unknown keys are skipped, so extra fields in an answer do no harm.
    return true;
  });
  // No further public_key line follows the last peer, so it is finished here. When the result is
  // false, stats may hold part of the answer.
  finish_peer();
  return ok && found_errno;
}

}  // namespace platform::wireguard
