// The default-route guard: saves the machine's physical IPv4 default route before a tunnel
// takes the default route, gives it back afterwards, and repairs what a crashed run left.
//
// On the route layer (platform::net) and a log given in its Deps. The snapshot record lives in
// each tunnel; the only state here is the snapshot file "physical_default_route.snap" beside
// the debug log and the process-wide lock that guards it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "host/route_guard/route_guard.h"

namespace platform::net {
class Routes;
class Links;
class Addresses;
}  // namespace platform::net

class PhysicalDefault : public RouteGuard {
 public:
  static constexpr const char* kRefusalText =
      "no physical default gateway; refusing VPN 0.0.0.0/0 (would blackhole)";

  // What the guard works on: the system (Linux()), doubles in tests.
  struct Deps {
    platform::net::Routes* routes = nullptr;
    platform::net::Links* links = nullptr;
    platform::net::Addresses* addresses = nullptr;
    std::function<std::string()> debug_log_path;      // the snapshot lies beside it
    std::function<void(const std::string&)> log;      // a host debug log line
    // The system's route layer and the host debug log.
    static Deps Linux();
  };

  explicit PhysicalDefault(Deps deps);

  // Keeps a usable record (rewriting the file from it) or takes a fresh snapshot that excludes
  // the tunnel's own interface, and persists it. False with kRefusalText when there is no
  // physical default with a gateway.
  bool EnsureSnapshot(uint64_t tunnel_luid, PhysicalDefaultSnapshot* record,
                      std::string* error = nullptr) override;
  // Re-creates the saved route if it has gone; once a physical default exists, deletes the
  // file and clears the record (when given). Without a valid record the file is used.
  void RestoreAndForget(PhysicalDefaultSnapshot* record = nullptr) override;
  // Start-up repair: deletes default routes left on the tunnel adapters and replays the file.
  void ClearOrphan();

  // The physical default route: lowest metric (+100000 for on-link), the earlier row on a tie,
  // never on a tunnel interface or the excluded one. False when none or when it has no gateway.
  bool Snapshot(uint64_t excluded_luid, PhysicalDefaultSnapshot* out);
  void Persist(const PhysicalDefaultSnapshot& record);
  // True when the file gave a non-zero gateway.
  bool LoadSnapshot(PhysicalDefaultSnapshot* out);
  // Re-creates the saved route when no physical default exists. True when present or created.
  bool RestoreIfNeeded(const PhysicalDefaultSnapshot& record);
  // Deletes default routes (a /0, or the 0.0.0.0/1 + 128.0.0.0/1 pair) on the tunnel adapters.
  void DeleteOrphanDefaultRoutes();
  bool HasPhysicalDefault(uint64_t excluded_luid = 0);
  // "DravikSSL" / "DravikVPN" in any case, or the excluded interface (0 = none).
  bool IsTunnelInterface(uint64_t luid, uint64_t excluded_luid = 0);
  bool InterfaceAlias(uint64_t luid, std::string* alias = nullptr);
  void DeleteSnapshotFile();
  std::string SnapshotPath() const;

  const Deps& deps() const { return deps_; }
  void Log(const std::string& text) const;

  // The file's one line, "1 LUID IFINDEX GATEWAY METRIC TEXT\n", the gateway as the number the
  // four network-order bytes make when read little-endian (192.168.1.1 is 16885952).
  static std::string FormatSnapshotLine(const PhysicalDefaultSnapshot& record);
  // Strict reading of that line (the line feed optional). False with the record cleared when
  // it does not parse or its flag is 0; otherwise valid is set and the result says gateway != 0.
  static bool ParseSnapshotLine(std::string_view line, PhysicalDefaultSnapshot* out);
  // "physical_default_route.snap" in the folder of `debug_log_path`.
  static std::string SnapshotPathBeside(const std::string& debug_log_path);

 private:
  enum class Restore { kPresent, kCreated, kFailed, kSkipped, kForget };
  // RestoreIfNeeded with the reason.
  Restore RestoreImpl(const PhysicalDefaultSnapshot& record);

  Deps deps_;
};

// The guard on the real system; lives for the process.
PhysicalDefault& SystemPhysicalDefault();
