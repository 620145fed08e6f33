/*
 * Picks the best default route that is not a tunnel's, keeps it in the caller's record and in a
 * file, and adds it back once it has gone. EnsureSnapshot has to run before the tunnel takes the
 * default route and RestoreAndForget after it has given it up. ClearOrphan does the same repair
 * from the file alone, after deleting default routes left on tunnel adapters. All restoring goes
 * through RestoreImpl, whose result tells a route worth keeping for later from one to forget.
 */
#include "host/route_guard/physical_default.h"

#include <strings.h>

#include <cerrno>

#include <vector>

#include "platform/net/addresses.h"
#include "platform/net/ipv4.h"
#include "platform/net/links.h"
#include "platform/net/routes.h"
#include "platform/net/routes_adapter_default.h"

namespace net = platform::net;

namespace {

// Lets a default with a gateway win over an on-link one: metric 600 with a gateway scores 600,
// on-link metric 0 scores 100000.
constexpr uint32_t kOnLinkPenalty = 100000;
constexpr uint32_t kRestoreMetric = 25;

bool IsTunnelName(const std::string& alias) {
  return strcasecmp(alias.c_str(), "DravikSSL") == 0 || strcasecmp(alias.c_str(), "DravikVPN") == 0;
}

}  // namespace

PhysicalDefault::PhysicalDefault(Deps deps) : deps_(std::move(deps)) {}

// A saved route whose interface has gone, or whose gateway is not on a network connected to
// that interface, is never installed (kForget).
PhysicalDefault::Restore PhysicalDefault::RestoreImpl(const PhysicalDefaultSnapshot& r) {
  if (!r.usable()) {
    Log("PhysicalDefault RestoreIfNeeded skipped (no valid snap)");
    return Restore::kSkipped;
  }
  // Any physical default will do, even one on another interface than the saved one; nothing is
  // added beside it.
  if (HasPhysicalDefault(0)) {
    Log("PhysicalDefault RestoreIfNeeded: physical default already present");
    return Restore::kPresent;
  }
  const Deps& env = deps_;
  // Only a definite answer forgets the route; a failed look-up keeps it for a later attempt.
  net::Link link;
  platform::SysError found = env.links->ByIndex(r.if_index, &link);
  if (found.errnum == ENODEV) {
    Log("PhysicalDefault RestoreIfNeeded: interface gone ifIndex=" + std::to_string(r.if_index));
    return Restore::kForget;
  }
  std::vector<net::Address> addrs;
  // When ByIndex failed with something other than ENODEV, the addresses are not listed and its
  // error is carried into the check below.
  platform::SysError listed = found.ok() ? env.addresses->List(r.if_index, &addrs) : found;
  if (!listed.ok()) {
    Log("PhysicalDefault RestoreIfNeeded: interface look-up failed ifIndex=" +
        std::to_string(r.if_index) + " result=" + std::to_string(listed.win));
    return Restore::kFailed;
  }
  if (!net::GatewayIsConnected(addrs, r.if_index, r.gateway)) {
    Log("PhysicalDefault RestoreIfNeeded: gateway " + net::Ipv4Text(r.gateway) +
        " not on a connected network of ifIndex=" + std::to_string(r.if_index));
    return Restore::kForget;
  }
  net::Route row;
  row.destination = 0;
  row.prefix = 0;
  row.if_index = r.if_index;
  row.gateway = r.gateway;
  // A saved metric of 0 is replaced by 25; any other is used as saved.
  row.metric = r.metric ? r.metric : kRestoreMetric;
  platform::SysError e = env.routes->Add(row);
  Log("PhysicalDefault Restore via " + r.gateway_text + " ifIndex=" + std::to_string(r.if_index) +
      " result=" + std::to_string(e.win));
  // A route that already exists counts as created, since the default is in place either way.
  if (e.win == platform::kErrorSuccess || e.win == platform::kErrorObjectAlreadyExists) {
    return Restore::kCreated;
  }
  return Restore::kFailed;
}

void PhysicalDefault::Log(const std::string& text) const {
  if (deps_.log) deps_.log(text);
}

bool PhysicalDefault::InterfaceAlias(uint64_t luid, std::string* alias) {
  net::Link link;
  // 0 stands for no interface, and a LUID beyond 32 bits cannot be turned into an interface index.
  if (luid == 0 || luid > UINT32_MAX) return false;
  if (!deps_.links->ByIndex(net::IndexFromLuid(luid), &link).ok()) return false;
  if (alias) *alias = link.name;
  return true;
}

bool PhysicalDefault::IsTunnelInterface(uint64_t luid, uint64_t excluded_luid) {
  // Compared before the name look-up, so the excluded interface is recognised even when its name
  // cannot be read.
  if (excluded_luid != 0 && excluded_luid == luid) return true;
  std::string alias;
  // An interface that cannot be looked up counts as no tunnel, so a default route on it passes for
  // physical.
  if (!InterfaceAlias(luid, &alias)) return false;
  return IsTunnelName(alias);
}

bool PhysicalDefault::HasPhysicalDefault(uint64_t excluded_luid) {
  std::vector<net::Route> table;
  // A failed read looks like having no default: RestoreImpl then goes on to try adding the route,
  // and RestoreAndForget keeps the file.
  if (!deps_.routes->List(&table).ok()) return false;
  for (const net::Route& r : table) {
    if (r.IsDefault() && !IsTunnelInterface(net::LuidFromIndex(r.if_index), excluded_luid)) {
      return true;
    }
  }
  return false;
}

bool PhysicalDefault::Snapshot(uint64_t excluded_luid, PhysicalDefaultSnapshot* out) {
  if (!out) return false;
  *out = PhysicalDefaultSnapshot{};
  std::vector<net::Route> table;
  platform::SysError e = deps_.routes->List(&table);
  if (!e.ok()) {
    Log("PhysicalDefault Snapshot RTM_GETROUTE failed " + std::to_string(e.win));
    return false;
  }
  const net::Route* best = nullptr;
  uint32_t best_score = 0;
  for (const net::Route& r : table) {
    if (!r.IsDefault() || IsTunnelInterface(net::LuidFromIndex(r.if_index), excluded_luid)) {
      continue;
    }
    uint32_t score = r.metric + (r.gateway == 0 ? kOnLinkPenalty : 0);  // wraps as unsigned 32-bit
    if (!best || score < best_score) {
      // Points into table, which must not change until the fields are copied out below.
      best = &r;
      best_score = score;
    }
  }
  if (!best) {
    Log("PhysicalDefault Snapshot: no physical default route");
    return false;
  }
  // A route without a gateway would give a record that usable() rejects and that could not be
  // restored.
  if (best->gateway == 0) {
    Log("PhysicalDefault Snapshot: physical default is on-link (no gw); refuse");
    return false;
  }
  out->valid = true;
  out->luid = net::LuidFromIndex(best->if_index);
  out->if_index = best->if_index;
  out->gateway = best->gateway;
  out->gateway_text = net::Ipv4Text(best->gateway);
  out->metric = best->metric;
  Log("PhysicalDefault Snapshot gw=" + out->gateway_text + " ifIndex=" +
      std::to_string(out->if_index) + " luid=" + std::to_string(out->luid) +
      " metric=" + std::to_string(out->metric));
  return true;
}

bool PhysicalDefault::EnsureSnapshot(uint64_t tunnel_luid, PhysicalDefaultSnapshot* record,
                                     std::string* error) {
  if (record && record->usable()) {
    // A snapshot once taken stands until it is forgotten: the table is not read again.
    Persist(*record);
    return true;
  }
  PhysicalDefaultSnapshot fresh;
  // The caller's record is replaced only on success. Without a record the file alone holds the
  // snapshot, and RestoreAndForget reads it from there.
  if (Snapshot(tunnel_luid, &fresh)) {
    if (record) *record = fresh;
    Persist(fresh);
    return true;
  }
  if (error) *error = kRefusalText;
  Log("PhysicalDefault EnsureSnapshot BEFORE /0 FAILED \u2014 refuse");
  return false;
}

bool PhysicalDefault::RestoreIfNeeded(const PhysicalDefaultSnapshot& record) {
  Restore r = RestoreImpl(record);
  return r == Restore::kPresent || r == Restore::kCreated;
}

void PhysicalDefault::RestoreAndForget(PhysicalDefaultSnapshot* record) {
  PhysicalDefaultSnapshot work;
  // A valid record goes before the file. If neither gives a usable route, RestoreImpl skips it and
  // only the check below counts.
  if (record && record->valid) work = *record;
  else LoadSnapshot(&work);
  RestoreImpl(work);
  // Asks the table again instead of using the result above: a physical default that came from
  // elsewhere also ends the need for the snapshot. While there is none, file and record stay for
  // another attempt.
  if (HasPhysicalDefault(0)) {
    DeleteSnapshotFile();
    if (record) *record = PhysicalDefaultSnapshot{};
  }
}

void PhysicalDefault::DeleteOrphanDefaultRoutes() {
  const Deps& env = deps_;
  std::vector<net::Route> table;
  if (!env.routes->List(&table).ok()) return;
  for (const net::Route& r : table) {
    // A tunnel's default route is a /0 or the /1 pair standing for it.
    if (!r.IsDefault() && !net::IsDefaultHalf(r)) continue;
    std::string alias;
    // A route whose interface name cannot be read is left alone, because it cannot be shown to be
    // a tunnel's.
    if (!InterfaceAlias(net::LuidFromIndex(r.if_index), &alias) || !IsTunnelName(alias)) continue;
    platform::SysError e = env.routes->Delete(r);
    Log("PhysicalDefault orphan delete /" + std::to_string(r.prefix) + " on " + alias +
        " result=" + std::to_string(e.win));
  }
}

void PhysicalDefault::ClearOrphan() {
  Log("PhysicalDefault ClearOrphan begin");
  DeleteOrphanDefaultRoutes();
  PhysicalDefaultSnapshot saved;
  if (LoadSnapshot(&saved)) {
    // kForget deletes the file even though no default exists, as that route can never be put back
    // as saved. After kFailed the file goes only if a physical default is there by now; otherwise
    // the next start tries again.
    if (RestoreImpl(saved) == Restore::kForget) {
      Log("PhysicalDefault ClearOrphan: saved route not replayable; forget");
      DeleteSnapshotFile();
    } else if (HasPhysicalDefault(0)) {
      DeleteSnapshotFile();
    }
  }
  Log("PhysicalDefault ClearOrphan done");
}

