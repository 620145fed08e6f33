// The real client as root on a desktop of the test's own (Xvfb) whose user (nobody) has a
// session bus that admits root, as some desktops' do (its configuration lies in the test's folder;
// the stock one refuses root), with the user's keyring on it, unlocked (gnome-keyring-daemon of
// the user's). Started as pkexec leaves it for that user, with that bus, and signed in to the
// service fixture by a "larkspan" link, it seals the saved password under its own key file and
// puts nothing into the user's keyring; started again as sudo leaves it (no bus), it finds the
// password and signs in silently.
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <filesystem>
#include <regex>

#include "rig/app_gateway.h"
#include "rig/client_copy.h"
#include "rig/desktop_user.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "Rk5-e2e-Pw3";
constexpr const char* kKeyringPassword = "desktop-login-Pw1";
constexpr char kLogin[] = "/api/v1/auth/login";
constexpr char kStoreFolder[] = "/root/.config/Tobrelquin/Tobrelquin";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

QJsonObject JsonFile(const std::string& path) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(rig::ReadFile(path))).object();
}

std::string SealedUnder(const std::string& path) {
  return JsonFile(path).value("key").toString().toStdString();
}

std::string SavedServices() {
  return JsonFile(std::string(kStoreFolder) + "/preferences.json")
      .value("saved_services")
      .toString()
      .toStdString();
}

// A call by root over the user's bus; its reply as dbus-send prints it.
std::string Ask(const std::string& dest, const std::string& path, const std::string& method,
                const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/dbus-send", std::string("--bus=") + rig::kDesktopBus,
                                   "--print-reply", "--dest=" + dest, path, method};
  argv.insert(argv.end(), args.begin(), args.end());
  return rig::Run(argv, 10s).output;
}

std::string KeyringProperty(const std::string& path, const std::string& interface,
                            const std::string& name) {
  return Ask("org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties.Get",
             {"string:" + interface, "string:" + name});
}

std::vector<std::string> ObjectPaths(const std::string& reply) {
  const std::regex path("object path \"([^\"]+)\"");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), path);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// Every item of every collection in the user's keyring.
std::vector<std::string> KeyringItems() {
  std::vector<std::string> items;
  const std::string collections =
      KeyringProperty("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Collections");
  for (const std::string& c : ObjectPaths(collections)) {
    const std::vector<std::string> in =
        ObjectPaths(KeyringProperty(c, "org.freedesktop.Secret.Collection", "Items"));
    items.insert(items.end(), in.begin(), in.end());
  }
  return items;
}

TEST(AppRootSecureStore, RootsPasswordsNeedNoKeyringAndNoBus) {
  TBQ_REQUIRE_ROOT();
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  ASSERT_EQ(access("/usr/bin/gnome-keyring-daemon", X_OK), 0)
      << "gnome-keyring is missing (scripts/setup installs it)";
  rig::Xvfb xvfb(1024, 768, "root_secure_store_xvfb.log");
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb gave no display";
  rig::AppGateway road("rootstore", kPassword, "Tobrelquin Service Test CA");
  rig::TempDir dir("rootstore");
  const fs::path copy(dir.path());
  rig::CopyClient(copy);
  // The user's keyrings live in the user's own home.
  const std::string userHome = dir.path() + "/user-home";
  fs::create_directories(userHome);
  ASSERT_EQ(chown(userHome.c_str(), rig::kDesktopUid, rig::kDesktopUid), 0);
  const std::string display = xvfb.display();
  const std::string link =
      "larkspan://import?zu_url=" + QUrl::toPercentEncoding(road.api->baseUrl()).toStdString() +
      "&username=" + road.gw.options().user + "&password=" + kPassword;

  rig::InNetnsOptions limit;
  limit.limit = 240s;
  ASSERT_TRUE(rig::InNetns(road.client, [&] {
    rig::MountDesktopMachine();
    const std::vector<std::string> userEnv = {
        "DISPLAY=" + display, "HOME=" + userHome, "PATH=/usr/bin:/bin",
        std::string("XDG_RUNTIME_DIR=") + rig::kDesktopRuntime,
        std::string("DBUS_SESSION_BUS_ADDRESS=") + rig::kDesktopBus};
    rig::DesktopBus bus(dir.path(), userEnv);
    // Unlocked at login with the login password, as a desktop's PAM module does it. The shell
    // becomes the daemon, so stopping it stops the daemon.
    rig::Spawned keyring(
        rig::AsDesktopUser({"/bin/sh", "-c",
                            std::string("exec /usr/bin/gnome-keyring-daemon --foreground --unlock"
                                        " --components=secrets <<'END'\n") +
                                kKeyringPassword + "\nEND\n"}),
        userEnv, dir.path() + "/keyring.out");
    // Asked only once it owns its name: before, the bus would start another one, locked.
    ASSERT_TRUE(rig::WaitUntil([&] {
      return Has(Ask("org.freedesktop.DBus", "/org/freedesktop/DBus",
                     "org.freedesktop.DBus.NameHasOwner", {"string:org.freedesktop.secrets"}),
                 "boolean true");
    }, 10s, 200ms))
        << rig::ReadFile(dir.path() + "/keyring.out");
    // Root reaches it, and it is open: the desktop that the fault needs.
    ASSERT_TRUE(Has(KeyringProperty("/org/freedesktop/secrets/aliases/default",
                                    "org.freedesktop.Secret.Collection", "Locked"),
                    "boolean false"))
        << rig::ReadFile(dir.path() + "/keyring.out");
    ASSERT_EQ(KeyringItems(), std::vector<std::string>{});

    fs::create_directories(kStoreFolder);
    fs::permissions("/root/.config", fs::perms::owner_all);
    rig::WriteFile(std::string(kStoreFolder) + "/preferences.json",
                   R"({"tutorial_seen": true, "external_control_prompted": true,)"
                   R"( "external_control_enabled": true, "app_locale": "en"})");
    const std::vector<std::string> rootEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root",
                                              "USER=root", "LOGNAME=root", "SHELL=/bin/bash"};
    const auto logs = [&](const std::string& out) {
      return rig::ReadFile(out) + rig::ReadFile((copy / "vpn_debug.log").string()) +
             rig::ReadFile((copy / "app_debug.log").string());
    };

    {
      // As pkexec leaves it: the session as arguments, the user's bus among them.
      std::vector<std::string> env = rootEnv;
      env.push_back("PKEXEC_UID=" + std::to_string(rig::kDesktopUid));
      const std::string out = dir.path() + "/client_pkexec.out";
      rig::Spawned client({(copy / "tobrelquin").string(), "--session-env=DISPLAY=" + display,
                           std::string("--session-env=XDG_RUNTIME_DIR=") + rig::kDesktopRuntime,
                           std::string("--session-env=DBUS_SESSION_BUS_ADDRESS=") +
                               rig::kDesktopBus,
                           link},
                          env, out);
      // The service is saved once its password is.
      ASSERT_TRUE(rig::WaitUntil([&] { return !SavedServices().empty() || !client.Running(); },
                                 60s, 200ms))
          << logs(out);
      ASSERT_TRUE(client.Running()) << logs(out);
      client.Stop();
    }
    const std::string store = std::string(kStoreFolder) + "/secure_store.json";
    EXPECT_EQ(SealedUnder(store), "file");
    struct stat st {};
    EXPECT_EQ(stat((std::string(kStoreFolder) + "/secure_store.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(KeyringItems(), std::vector<std::string>{});

    {
      // As sudo leaves it: the display, no bus.
      const std::string saved = SavedServices();
      std::vector<std::string> env = rootEnv;
      const std::string id = std::to_string(rig::kDesktopUid);
      for (const std::string& v : {"DISPLAY=" + display, std::string("MAIL=/var/mail/root"),
                                   std::string("SUDO_USER=nobody"), "SUDO_UID=" + id,
                                   "SUDO_GID=" + id,
                                   "SUDO_COMMAND=" + (copy / "tobrelquin").string()}) {
        env.push_back(v);
      }
      const std::string out = dir.path() + "/client_sudo.out";
      rig::Spawned client({(copy / "tobrelquin").string()}, env, out);
      // A sign-in records the service again (its time of connection).
      ASSERT_TRUE(rig::WaitUntil(
          [&] {
            return SavedServices() != saved || Has(rig::ReadFile(out), "no saved password") ||
                   !client.Running();
          },
          60s, 200ms))
          << logs(out);
      EXPECT_TRUE(Has(rig::ReadFile(out), "tryAutoLogin: found saved password, silent login"))
          << logs(out);
      EXPECT_NE(SavedServices(), saved) << logs(out);
      EXPECT_TRUE(client.Running()) << logs(out);
      client.Stop();
    }
    EXPECT_EQ(SealedUnder(store), "file");
  }, limit));

  // The link's sign-in, then the silent one with the saved password.
  const auto logins = road.api->requestsTo("POST", kLogin);
  ASSERT_EQ(logins.size(), 2u);
  for (const auto& login : logins) {
    EXPECT_EQ(login.json().value("password", ""), kPassword);
    EXPECT_EQ(login.json().value("username", ""), road.gw.options().user);
  }
}

}  // namespace
