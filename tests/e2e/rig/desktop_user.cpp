// The desktop account's login: its runtime folder and its session bus.
#include "rig/desktop_user.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace rig {

// Wraps commands in setpriv so that they run under the desktop account's ids, builds the folders a
// login would provide, and starts that account's D-Bus daemon. MountDesktopMachine has to come
// before DesktopBus, because the daemon binds its socket in the runtime folder made there. The
// mounts cover the machine's own folders, so they belong in a private mount namespace.
std::vector<std::string> AsDesktopUser(std::vector<std::string> argv) {
  const std::string id = std::to_string(kDesktopUid);
  std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                  "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

void MountDesktopMachine() {
  for (const char* folder : {"/run/user", "/root", "/run/tobrelquin"}) {
    mkdir(folder, 0755);
    if (mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) {
      throw RigError(std::string("mount ") + folder + " failed");
    }
  }
  // Must follow the mounts: before them it would change the machine's own /root, not the tmpfs
  // over it.
  chmod("/root", 0700);
  if (mkdir(kDesktopRuntime, 0700) != 0 || chown(kDesktopRuntime, kDesktopUid, kDesktopUid) != 0) {
    throw RigError(std::string("cannot make ") + kDesktopRuntime);
  }
}

DesktopBus::DesktopBus(const std::string& folder, const std::vector<std::string>& env) {
  const std::string config = folder + "/desktop-bus.conf";
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC"
            " \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><include>/usr/share/dbus-1/session.conf</include>"
            "<policy context=\"default\"><allow user=\"root\"/></policy></busconfig>\n");
  const std::string socket = std::string(kDesktopRuntime) + "/bus";
  daemon_ = std::make_unique<Spawned>(
      AsDesktopUser({"/usr/bin/dbus-daemon", "--config-file=" + config,
                     std::string("--address=") + kDesktopBus, "--nofork", "--nopidfile"}),
      env, folder + "/desktop-bus.out");
  // The socket's appearance is the sign of readiness; on a timeout the daemon's captured output
  // goes into the error.
  if (!WaitUntil([&] { return std::filesystem::exists(socket); }, 10s)) {
    throw RigError("no desktop bus at " + socket + ": " + ReadFile(folder + "/desktop-bus.out"));
  }
}

}  // namespace rig
