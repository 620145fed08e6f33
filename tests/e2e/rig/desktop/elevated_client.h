// The real client as pkexec leaves it on a desktop of the test's own: root, PKEXEC_UID of the
// desktop account (nobody), in the client namespace of a rig::AppGateway, with a test folder as
// root's home there (its NSS database, the engine's trust store, trusts the service's CA), signed
// in to the service fixture by a "larkspan" link. The pieces serve tests that vary the start;
// ElevatedPageClient puts them together for tests of what the service page may do.
//
// Example:
//
//   rig::ElevatedPageClient page({"drop", kPage, 0xff1f8a5b});   // its script ends in
//                                                                 // rig::kReportShown
//   ASSERT_TRUE(page.Start());
//   const QRect where = page.Shoot("drop_page").box;              // the page's colour on screen
//   rig::Run(rig::AsDesktopUser({program, ...}, page.display()));
//   EXPECT_TRUE(page.api().requestsTo("POST", "/dropped").empty()) << page.Logs();
//
// Needs the service fixture (Qt), Xlib and NSS, which the rig library does not link: the tests
// that use it link tbq_rig_desktop (tests/CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <QByteArray>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <QString>
#include <memory>
#include <string>
#include <vector>

#include "rig/app_gateway.h"
#include "rig/desktop_user.h"
#include "rig/rig.h"
#include "rig/xvfb.h"

namespace rig {

// This machine's /etc/passwd with root's home at `home`, without the web account's entry when
// `withWebAccount` is false; for the client namespace's /etc (Netns::WriteEtcFile("passwd")).
std::string PasswdWithRootHome(const std::string& home, bool withWebAccount = true);

// The service's page is `html`: the service's info names /service-page, which answers it.
void ServeServicePage(AppGateway& road, const QByteArray& html);

struct ElevatedClientOptions {
  std::string logPath;  // the client's output
  bool forUser = true;  // PKEXEC_UID of kDesktopUid, as pkexec starts it; else a root shell
  bool launcher = true; // the web launcher beside the copy
};

// Copies the client (executable, app, assets and the web launcher) into `home`, makes `home`
// root's home there (preferences past the tutorial, in English; the service CA in its NSS
// database) and starts it in road's client namespace on `display`, with what a desktop gives,
// signed in to road's service as its gateway user with `password`. The namespace's passwd
// (PasswdWithRootHome) is the caller's. Runs until the returned peer ends.
std::unique_ptr<Peer> StartElevatedClient(const AppGateway& road, const std::string& home,
                                          const std::string& display,
                                          const std::string& password,
                                          const ElevatedClientOptions& opt);

// What a failing assertion shows: the client's output and its two debug logs in `home`.
std::string ElevatedClientLogs(const Peer& client, const std::string& home);

struct Screenshot {
  int coloured = -1;  // pixels of the colour looked for; -1 when no picture was taken
  QRect box;          // their bounding rectangle, in screen coordinates
};
// The whole screen of `display`, saved to `path`, and where `colour` is on it.
Screenshot SaveScreen(const std::string& display, QSize size, const QString& path, QRgb colour);

// argv as a program of the desktop account (rig/desktop_user.h) on `display`, with nothing
// else of the test's environment.
std::vector<std::string> AsDesktopUser(const std::vector<std::string>& argv,
                                       const std::string& display);

// The end of a page's script: fetches /page-ran once the page's first contentful paint (text or
// an image) is on the screen. Until then the engine holds the new page's frames and drops every
// press and key that reaches it, letting only pointer moves through, though the view may show
// the page's colour already; a page with nothing to paint but colour is held for half a second.
// A page with no text or image never reports.
inline constexpr char kReportShown[] =
    "new PerformanceObserver((list, observer) => {"
    "  if (!list.getEntriesByName('first-contentful-paint').length) return;"
    "  observer.disconnect();"
    "  fetch('/page-ran');"
    "}).observe({type: 'paint', buffered: true});";

// One desktop (Xvfb), one road (rig::AppGateway) and the client started for the desktop account
// as StartElevatedClient starts it, whose service page is the test's `page`. The page's script
// ends in kReportShown (/page-ran is answered 204); its background is `pageColour`, which
// Start() and Shoot() look for on the screen.
class ElevatedPageClient {
 public:
  struct Options {
    std::string tag;  // as AppGateway's, at most 15 characters; also names the logs
    QByteArray page;
    QRgb pageColour;
    QSize screen = {1320, 760};
    std::string password = "Wc4-e2e-Pw7";
  };
  explicit ElevatedPageClient(Options opt);
  ~ElevatedPageClient();
  ElevatedPageClient(const ElevatedPageClient&) = delete;
  ElevatedPageClient& operator=(const ElevatedPageClient&) = delete;

  // Starts the client and waits until the page is on the screen and takes input.
  ::testing::AssertionResult Start();
  // test-artifacts/NAME.png, and where the page's colour is on it.
  Screenshot Shoot(const std::string& name);
  bool Running() { return client_ && client_->Running(); }
  Peer& client() { return *client_; }
  AppGateway& road() { return road_; }
  fixtures::ApiFixtureServer& api() { return *road_.api; }
  const std::string& display() const { return xvfb_.display(); }
  // Root's home of the client, where its copy and its logs are.
  const std::string& home() const { return home_.path(); }
  std::string Logs() const;

 private:
  Options opt_;
  Xvfb xvfb_;
  AppGateway road_;
  TempDir home_;
  std::unique_ptr<Peer> client_;
};

}  // namespace rig
