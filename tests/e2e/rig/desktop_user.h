// The desktop account that the elevated client's tests start it for (nobody: an account of every
// machine, not the web content's) and what its login gives it. For a body of rig::InNetns, whose
// mounts are its own.
//
// Example:
//
//   ASSERT_TRUE(rig::InNetns(ns, [&] {
//     rig::MountDesktopMachine();
//     rig::DesktopBus bus(dir.path());               // the account's bus at rig::kDesktopBus
//     rig::Spawned client({copy + "/tobrelquin",
//                          std::string("--session-env=DBUS_SESSION_BUS_ADDRESS=") +
//                              rig::kDesktopBus, ...},
//                         {"PKEXEC_UID=65534", ...}, out);
//   }));
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "rig/rig.h"

namespace rig {

inline constexpr uid_t kDesktopUid = 65534;
inline constexpr char kDesktopRuntime[] = "/run/user/65534";
inline constexpr char kDesktopBus[] = "unix:path=/run/user/65534/bus";

// argv run as the desktop account: its uid and gid, no supplementary group.
std::vector<std::string> AsDesktopUser(std::vector<std::string> argv);

// The machine as after the account's login, each folder a fresh tmpfs: /run/user with the
// account's 0700 runtime folder, root's home /root (0700, empty) and the elevated client's lock
// folder /run/tobrelquin. Throws RigError.
void MountDesktopMachine();

// The account's own dbus-daemon at kDesktopBus, with `env` (the account's programs' environment)
// and its output in folder/desktop-bus.out. Its configuration, folder/desktop-bus.conf, is the
// stock session one that also admits root, as on a desktop whose bus takes root's connection (the
// stock one refuses every uid but the account's). Up when constructed; stopped with the object.
class DesktopBus {
 public:
  DesktopBus(const std::string& folder, const std::vector<std::string>& env);
  DesktopBus(const DesktopBus&) = delete;
  DesktopBus& operator=(const DesktopBus&) = delete;

 private:
  std::unique_ptr<Spawned> daemon_;
};

}  // namespace rig
