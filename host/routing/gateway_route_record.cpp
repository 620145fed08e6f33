/*
 * Keeps a text file of the /32 routes that were added, one per line, so that a later run can
 * delete those left behind. Note passes an added route to Record and a removed one to Forget; both
 * load the lines, change the list and write it back whole. ClearOrphan compares the lines with the
 * live route table, deletes the exact matches and then drops the file.
 */
#include "host/routing/gateway_route_record.h"

#include <unistd.h>

#include <charconv>
#include <mutex>
#include <sstream>

#include "platform/net/ipv4.h"
#include "platform/net/routes.h"
#include "platform/paths/safe_file.h"

namespace {

constexpr const char* kFileName = "gateway_route.rec";
// Shared by all instances and held over the whole load, change and store, so that no update is
// lost. Load and Store run with it held and must not lock it again.
std::mutex g_mutex;

bool Number(const std::string& s, uint64_t* out) {
  // The largest 64-bit value has 20 digits; from_chars below still refuses a 20-digit number that
  // is too large.
  if (s.empty() || s.size() > 20) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The metric is left out: a route recorded again with another metric is the same entry and keeps
// its first metric.
bool Same(const RouteEntry& a, const RouteEntry& b) {
  return a.route == b.route && a.luid == b.luid && a.next_hop == b.next_hop;
}

}  // namespace

std::vector<GatewayRouteRecord::Line> GatewayRouteRecord::Load(const std::string& path) const {
  std::vector<Line> lines;
  std::string text;
  bool exists = false;
  int e = 0;
  // A refused file yields no lines, so Record then goes on with its new line alone.
  if (!platform::paths::ReadTrustedFile(path, &text, &exists, &e, 64 * 1024)) {
    Log("Gateway route record refused: " + path + " (a link or a file not ours)");
    return lines;
  }
  std::istringstream in(text);
  for (std::string t; std::getline(in, t);) {
    Line l;
    // A line that does not parse is dropped, and it disappears from the file at the next Store
    // that writes.
    if (ParseLine(t, &l)) lines.push_back(std::move(l));
  }
  return lines;
}

void GatewayRouteRecord::Store(const std::string& path, const std::vector<Line>& lines) const {
  // An empty list is stored as no file at all.
  if (lines.empty()) {
    unlink(path.c_str());
    return;
  }
  std::string text;
  for (const Line& l : lines) text += FormatLine(l);
  int e = 0;
  if (!platform::paths::ReplaceFile(path, text, 0644, &e)) {
    Log("Gateway route record write failed: " + path);
  }
}

GatewayRouteRecord::GatewayRouteRecord(Deps deps) : deps_(std::move(deps)) {}

void GatewayRouteRecord::Log(const std::string& text) const {
  if (deps_.log) deps_.log(text);
}

std::string GatewayRouteRecord::RecordPath() const {
  // Borrows the folder from the snapshot's path, so both files lie beside the debug log; without a
  // folder the bare file name is used.
  const std::string snap = PhysicalDefault::SnapshotPathBeside(
      deps_.debug_log_path ? deps_.debug_log_path() : std::string());
  const size_t cut = snap.find_last_of('/');
  return cut == std::string::npos ? kFileName : snap.substr(0, cut + 1) + kFileName;
}

std::string GatewayRouteRecord::FormatLine(const Line& l) {
  return l.entry.route + " " + std::to_string(l.entry.luid) + " " + l.entry.next_hop + " " +
         std::to_string(l.metric) + "\n";
}

bool GatewayRouteRecord::ParseLine(const std::string& text, Line* out) {
  std::istringstream in(text);
  std::string route, luid, hop, metric, extra;
  // Exactly four words are accepted; a fifth makes the whole line invalid.
  if (!(in >> route >> luid >> hop >> metric) || (in >> extra)) return false;
  platform::net::Ipv4Prefix p;
  uint32_t gw = 0;
  uint64_t l = 0, m = 0;
  if (!platform::net::ParseRouteText(route, &p) || p.prefix != 32) return false;
  if (!platform::net::ParseIpv4(hop, &gw) || !Number(luid, &l) || !Number(metric, &m)) return false;
  // Both values have to fit 32 bits, the LUID because it becomes an interface index and the metric
  // because the cast below would cut it.
  if (l == 0 || l > UINT32_MAX || m > UINT32_MAX) return false;
  out->entry = RouteEntry{route, l, hop};
  out->metric = static_cast<uint32_t>(m);
  return true;
}

void GatewayRouteRecord::Record(const RouteEntry& entry, uint32_t metric) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string path = RecordPath();
  std::vector<Line> lines = Load(path);
  for (const Line& l : lines) {
    if (Same(l.entry, entry)) return;
  }
  lines.push_back(Line{entry, metric});
  Store(path, lines);
}

void GatewayRouteRecord::Forget(const RouteEntry& entry) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string path = RecordPath();
  std::vector<Line> lines = Load(path);
  const size_t before = lines.size();
  std::erase_if(lines, [&](const Line& l) { return Same(l.entry, entry); });
  // The file is rewritten only if a line really went.
  if (lines.size() != before) Store(path, lines);
}

// Has to run before this run records routes of its own: the lines do not say which run added them,
// so those would be deleted too.
void GatewayRouteRecord::ClearOrphan() {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string path = RecordPath();
  const std::vector<Line> lines = Load(path);
  platform::net::Routes* routes = deps_.routes;
  if (!lines.empty() && routes) {
    std::vector<platform::net::Route> table;
    routes->List(&table);
    for (const Line& l : lines) {
      platform::net::Ipv4Prefix p;
      uint32_t gw = 0;
      // Load returns only lines whose route and next hop ParseLine could parse, so both texts are
      // known to be well formed here.
      platform::net::ParseRouteText(l.entry.route, &p);
      platform::net::ParseIpv4(l.entry.next_hop, &gw);
      const uint32_t ifIndex = platform::net::IndexFromLuid(l.entry.luid);
      bool removed = false;
      for (const platform::net::Route& r : table) {
        // Only the route as it was added: one that changed since is someone else's now.
        if (r.destination != p.address || r.prefix != 32 || r.if_index != ifIndex ||
            r.gateway != gw || r.metric != l.metric) {
          continue;
        }
        removed = routes->Delete(r).ok();
        // One line stands for one route, so at most one table row is deleted for it.
        break;
      }
      Log(std::string("Gateway route orphan ") + l.entry.route + " via " + l.entry.next_hop +
          (removed ? " removed" : " not found as recorded"));
    }
  }
  // Runs even when there were no lines or no route layer, so recording starts afresh afterwards.
  unlink(path.c_str());
}

void GatewayRouteRecord::Note(const RouteEntry& entry, uint32_t metric, bool added) {
  if (added) {
    Record(entry, metric);
  } else {
    Forget(entry);
  }
}

GatewayRouteRecord& SystemGatewayRouteRecord() {
  // Built on the first call; the language makes that happen once even when threads race.
  static GatewayRouteRecord record(GatewayRouteRecord::Deps::Linux());
  return record;
}
