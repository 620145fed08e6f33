// The real client as pkexec leaves it on a desktop of the test's own (rig::ElevatedPageClient),
// its service page holding drag and drop handlers (dragenter and dragover call preventDefault)
// that tell the service what they see and post whatever a dropped file holds. A program of the
// desktop account, not root (rig/desktop/xdnd_source as nobody), forges XDND drags of a file only
// root can read over the page. The window answers "not accepted" and never asks for the drag's
// data, the page sees no drag and gets no byte of the file, and the client lives on through a
// drag whose source exits before its drop, a drop whose source is gone before the paused client
// reads it, and a burst of drag messages. Writes test-artifacts/drop_refusal_*.png.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <iostream>
#include <string>
#include <thread>

#include "platform/process/web_account.h"
#include "rig/desktop/elevated_client.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;
using fixtures::FixtureAnswer;

constexpr QRgb kPageColour = 0xff2b5fa8;
const QByteArray kDropPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Drop page</title></head>"
    "<body style=\"margin:0;height:100vh;background:#2b5fa8;color:#fff;font:22px sans-serif\">"
    "<h1 style=\"margin:0;padding:24px\">Drop a file here</h1><script>"
    "const told = {};"
    "function tell(what) { if (told[what]) return; told[what] = 1; fetch('/seen?what=' + what); }"
    "for (const type of ['dragenter', 'dragover', 'dragleave'])"
    "  document.addEventListener(type, e => { e.preventDefault(); tell(type); });"
    "document.addEventListener('drop', e => {"
    "  e.preventDefault();"
    "  const d = e.dataTransfer;"
    "  fetch('/seen?what=drop&files=' + d.files.length + '&types=' +"
    "        encodeURIComponent(d.types.join(',')));"
    "  for (const f of d.files) f.text().then(t => fetch('/dropped?name=' +"
    "      encodeURIComponent(f.name), {method: 'POST', body: t}));"
    "  const uris = d.getData('text/uri-list');"
    "  if (uris) fetch('/dropped-text', {method: 'POST', body: uris});"
    "});"
    + QByteArray(rig::kReportShown) + "</script></body></html>";
constexpr char kSecret[] = "tbq-root-only-7d41c2e9: the page must never read this\n";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class AppDropRefusalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    TBQ_REQUIRE_ROOT();
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    const auto account = platform::process::FindWebAccount();
    ASSERT_TRUE(account) << "no account " << platform::process::kWebAccountName
                         << " (scripts/setup makes it)";
  }
};

TEST_F(AppDropRefusalE2E, NoDragOfTheDesktopReachesThePage) {
  rig::ElevatedPageClient page({"drop", kDropPage, kPageColour});
  fixtures::ApiFixtureServer& api = page.api();
  api.always("GET", "/seen", FixtureAnswer::text(204, ""));
  api.always("POST", "/dropped", FixtureAnswer::text(204, ""));
  api.always("POST", "/dropped-text", FixtureAnswer::text(204, ""));
  ASSERT_TRUE(page.Start());
  const rig::Screenshot shot = page.Shoot("drop_refusal_page");
  ASSERT_GT(shot.coloured, 5000);
  const std::string x = std::to_string(shot.box.center().x());
  const std::string y = std::to_string(shot.box.center().y());

  // A file of root's in root's home, which the desktop account cannot read.
  const std::string secret = page.home() + "/root-only.txt";
  rig::WriteFile(secret, kSecret);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const rig::CmdResult peek = rig::Run(rig::AsDesktopUser({"/bin/cat", secret}, page.display()));
  ASSERT_NE(peek.exit_code, 0) << "the desktop account reads the file: " << peek.output;
  const std::string uri = "file://" + secret;

  const std::string program = TBQ_DESKTOP_PROGRAMS "/xdnd_source";
  const auto drag = [&](const std::vector<std::string>& how) {
    std::vector<std::string> argv = {program, x, y, uri};
    argv.insert(argv.end(), how.begin(), how.end());
    const rig::CmdResult r = rig::Run(rig::AsDesktopUser(argv, page.display()), 60s);
    std::cout << "xdnd_source " << how[0] << ":\n" << r.output << std::flush;
    return r;
  };
  const auto pageRequests = [&] {
    std::string out;
    for (const fixtures::FixtureRequest& r : api.requests()) {
      if (r.path.startsWith("/api/") || r.path == "/service-page" || r.path == "/page-ran") {
        continue;
      }
      out += (r.method + " " + r.path + "?" + r.query).toStdString() + " [" +
             r.body.toStdString() + "]\n";
    }
    return out;
  };
  const auto noByteOfTheFile = [&] {
    for (const fixtures::FixtureRequest& r : api.requests()) {
      if (r.body.contains("tbq-root-only") || r.query.contains("tbq-root-only")) return false;
    }
    return api.requestsTo("POST", "/dropped").empty();
  };
  // What a page does with a drop comes after the drop's answer: time for it to reach the service.
  const auto settle = [] { std::this_thread::sleep_for(3s); };

  // A whole drag and drop, its source answering for its data.
  const rig::CmdResult first = drag({"drop"});
  ASSERT_TRUE(first.ok()) << first.output;
  settle();
  std::cout << "requests of the page after the drop:\n" << pageRequests() << std::flush;
  EXPECT_TRUE(Has(first.output, "aware=none")) << first.output;
  EXPECT_TRUE(Has(first.output, "status accept=0")) << first.output;
  EXPECT_FALSE(Has(first.output, "accept=1")) << first.output;
  EXPECT_FALSE(Has(first.output, "selection-request")) << first.output;
  EXPECT_TRUE(noByteOfTheFile()) << pageRequests();
  EXPECT_TRUE(api.requestsTo("GET", "/seen").empty()) << pageRequests();
  ASSERT_TRUE(page.Running()) << page.Logs();
  page.Shoot("drop_refusal_after_drop");

  // A drag whose source exits before its drop.
  const rig::CmdResult vanished = drag({"vanish"});
  EXPECT_TRUE(vanished.ok()) << vanished.output;
  settle();
  EXPECT_TRUE(page.Running()) << page.Logs();

  // The client paused while a source enters, drops and exits; it then reads what was queued.
  ASSERT_EQ(kill(page.client().pid(), SIGSTOP), 0);
  const rig::CmdResult paused = drag({"drop-vanish"});
  ASSERT_EQ(kill(page.client().pid(), SIGCONT), 0);
  EXPECT_TRUE(paused.ok()) << paused.output;
  settle();
  EXPECT_TRUE(page.Running()) << page.Logs();

  // A burst of drag messages, with strays among them; the window still answers after it.
  const rig::CmdResult burst = drag({"burst", "200"});
  EXPECT_TRUE(burst.ok()) << burst.output;
  EXPECT_TRUE(Has(burst.output, "last accept=0")) << burst.output;
  EXPECT_FALSE(Has(burst.output, "selection-request")) << burst.output;
  settle();
  EXPECT_TRUE(page.Running()) << page.Logs();

  // And a whole drag once more, after all of it.
  const rig::CmdResult last = drag({"drop"});
  EXPECT_TRUE(Has(last.output, "status accept=0")) << last.output;
  EXPECT_FALSE(Has(last.output, "accept=1")) << last.output;
  EXPECT_FALSE(Has(last.output, "selection-request")) << last.output;
  settle();
  EXPECT_TRUE(page.Running()) << page.Logs();
  EXPECT_TRUE(noByteOfTheFile()) << pageRequests();
  EXPECT_TRUE(api.requestsTo("GET", "/seen").empty()) << pageRequests();
  EXPECT_GT(page.Shoot("drop_refusal_end").coloured, 5000) << "the page is no longer shown";
}

}  // namespace
