/*
 * Builds a root-owned home with a copy of the client in it, starts that copy in the road's client
 * namespace, and judges by screenshots whether its page is shown. ElevatedPageClient chains the
 * free functions: the constructor sets the page's answers and the passwd file, Start() launches
 * the client and waits for the page's report and then its colour, and Shoot() repeats the screen
 * check for a test. The answers and passwd have to be in place before the client starts.
 */
#include "rig/desktop/elevated_client.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QUrl>
#include <filesystem>
#include <sstream>

#include "nss_trust.h"
#include "rig/client_copy.h"

// Last: Xlib defines Bool, Status and None as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace rig {

using fixtures::FixtureAnswer;

std::string PasswdWithRootHome(const std::string& home, bool withWebAccount) {
  std::istringstream lines(ReadFile("/etc/passwd"));
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // The colon in both prefixes ends the account name, so an account that merely begins with the
    // same letters stays as it is.
    if (!withWebAccount && line.rfind("tobrelquin-web:", 0) == 0) continue;
    // The whole conditional is what gets appended: with home /tmp/h, root's line becomes
    // root:x:0:0:root:/tmp/h:/bin/bash, and other lines are copied.
    out += line.rfind("root:", 0) == 0 ? "root:x:0:0:root:" + home + ":/bin/bash" : line;
    out += "\n";
  }
  return out;
}

void ServeServicePage(AppGateway& road, const QByteArray& html) {
  auto info = road.service.info();
  info["service_url"] = (road.api->baseUrl() + "/service-page").toStdString();
  road.api->always("GET", "/api/v1/zu/info", FixtureAnswer::json(info));
  road.api->always("GET", "/service-page",
                   FixtureAnswer::text(200, html, "text/html; charset=utf-8"));
}

std::unique_ptr<Peer> StartElevatedClient(const AppGateway& road, const std::string& home,
                                          const std::string& display,
                                          const std::string& password,
                                          const ElevatedClientOptions& opt) {
  const fs::path root(home);
  // The copy overwrites nothing: a second start in the same home throws, because the files are
  // already there.
  rig::CopyClient(root, opt.launcher);
  fs::create_directories(root / "runtime");
  // Mode 0700, which the XDG specification requires of XDG_RUNTIME_DIR.
  fs::permissions(root / "runtime", fs::perms::owner_all);
  fs::create_directories(root / ".config/Tobrelquin/Tobrelquin");
  WriteFile((root / ".config/Tobrelquin/Tobrelquin/preferences.json").string(),
            R"({"tutorial_seen": true, "external_control_prompted": true,)"
            R"( "external_control_enabled": true, "app_locale": "en"})");
  std::string whyNot;
  if (!TrustCaInHome(road.service_ca.certPem(), home, &whyNot)) throw RigError(whyNot);

  // The base URL is encoded to stay one query value: its "://" becomes "%3A%2F%2F".
  const std::string link =
      "larkspan://import?zu_url=" + QUrl::toPercentEncoding(road.api->baseUrl()).toStdString() +
      "&username=" + road.gw.options().user + "&password=" + password;
  PeerOptions run;
  run.log_path = opt.logPath;
  run.cwd = home;
  // What a desktop gives; HOME and the XDG folders are what root's home makes them.
  run.env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "HOME=" + home,
             "XDG_CONFIG_HOME=" + home + "/.config", "XDG_DATA_HOME=" + home + "/.local/share",
             "XDG_CACHE_HOME=" + home + "/.cache", "XDG_RUNTIME_DIR=" + home + "/runtime",
             "DBUS_SESSION_BUS_ADDRESS=disabled:", "XAUTHORITY=/nonexistent"};
  if (opt.forUser) run.env.push_back("PKEXEC_UID=" + std::to_string(kDesktopUid));
  return std::make_unique<Peer>(
      road.client, std::vector<std::string>{(root / "tobrelquin").string(), link}, run);
}

std::string ElevatedClientLogs(const Peer& client, const std::string& home) {
  return client.Log() + ReadFile(home + "/vpn_debug.log") + ReadFile(home + "/app_debug.log");
}

Screenshot SaveScreen(const std::string& display, QSize size, const QString& path,
                      QRgb colour) {
  Screenshot out;
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return out;
  // The size must fit the root window, or the X server answers with a BadMatch error.
  XImage* shot = XGetImage(d, DefaultRootWindow(d), 0, 0, size.width(), size.height(),
                           AllPlanes, ZPixmap);
  if (shot) {
    QImage image(size, QImage::Format_RGB32);
    // From here 0 means a picture without the colour, while -1 still means no picture.
    out.coloured = 0;
    for (int y = 0; y < size.height(); ++y) {
      for (int x = 0; x < size.width(); ++x) {
        // The alpha byte is forced to opaque, so a screen pixel 0x1f8a5b compares as 0xff1f8a5b;
        // `colour` must carry alpha ff to match.
        const QRgb pixel = 0xff000000u | static_cast<QRgb>(XGetPixel(shot, x, y));
        image.setPixel(x, y, pixel);
        if (pixel != colour) continue;
        ++out.coloured;
        // Uniting with the empty first box gives the pixel itself; pixels (10,20) and (14,22) give
        // a box 5 wide and 3 high at (10,20).
        out.box |= QRect(x, y, 1, 1);
      }
    }
    XDestroyImage(shot);
    // QImage::save does not create missing folders.
    QDir().mkpath(QFileInfo(path).path());
    if (!image.save(path)) out.coloured = -1;
  }
  XCloseDisplay(d);
  return out;
}

std::vector<std::string> AsDesktopUser(const std::vector<std::string>& argv,
                                       const std::string& display) {
  // env reads NAME=VALUE words up to the program's name, so argv has to follow the variables.
  std::vector<std::string> all = {"/usr/bin/env", "-i", "DISPLAY=" + display,
                                  "PATH=/usr/bin:/bin", "HOME=/nonexistent"};
  all.insert(all.end(), argv.begin(), argv.end());
  return AsDesktopUser(std::move(all));
}

// Members are initialised in the order of their declaration: opt_ comes first because the others
// read it, and `opt` is moved from by then.
ElevatedPageClient::ElevatedPageClient(Options opt)
    : opt_(std::move(opt)),
      xvfb_(opt_.screen.width(), opt_.screen.height(), opt_.tag + "_xvfb.log"),
      road_(opt_.tag, opt_.password, "Tobrelquin Service Test CA"),
      home_(opt_.tag) {
  ServeServicePage(road_, opt_.page);
  road_.api->always("GET", "/page-ran", FixtureAnswer::text(204, ""));
  road_.client.WriteEtcFile("passwd", PasswdWithRootHome(home_.path()));
}

ElevatedPageClient::~ElevatedPageClient() {
  // Stopped here, while the display, gateway and home still exist; client_ is null if Start()
  // never got to launching.
  if (client_) client_->Stop();
  road_.client.RemoveEtcFile("passwd");
}

::testing::AssertionResult ElevatedPageClient::Start() {
  if (xvfb_.display().empty()) return ::testing::AssertionFailure() << "Xvfb gave no display";
  ElevatedClientOptions run;
  run.logPath = LogDir() + "/" + opt_.tag + "_client.log";
  client_ = StartElevatedClient(road_, home_.path(), xvfb_.display(), opt_.password, run);
  // The client's end also stops the wait, so a crash need not cost the full minute; the Running()
  // check below tells the two apart.
  if (!WaitUntil([&] { return !api().requestsTo("GET", "/page-ran").empty() || !Running(); },
                 60s, 200ms)) {
    return ::testing::AssertionFailure() << "the page never reported that it is shown\n"
                                         << Logs();
  }
  if (!Running()) return ::testing::AssertionFailure() << "the client ended\n" << Logs();
  // The page as the window shows it, once it has been drawn.
  Screenshot shot;
  // Each try overwrites the same picture, and `shot` keeps the last result. On the default
  // 1320x760 screen 5000 pixels are about 0.5 %; a failed shot (-1) counts as not shown yet.
  WaitUntil([&] { return (shot = Shoot(opt_.tag + "_page")).coloured > 5000; }, 15s, 500ms);
  if (shot.coloured <= 5000) {
    return ::testing::AssertionFailure() << "the page is not on the screen\n" << Logs();
  }
  return ::testing::AssertionSuccess();
}

Screenshot ElevatedPageClient::Shoot(const std::string& name) {
  return SaveScreen(xvfb_.display(), opt_.screen,
                    QString::fromStdString(TBQ_BINARY_DIR "/test-artifacts/" + name + ".png"),
                    opt_.pageColour);
}

std::string ElevatedPageClient::Logs() const {
  return client_ ? ElevatedClientLogs(*client_, home_.path()) : std::string();
}

}  // namespace rig
