// The real client as pkexec leaves it on a desktop of the test's own (rig::ElevatedPageClient),
// its service page one field over the whole page whose paste handler reports to the fixture
// what each paste event carries: its types, its items' kinds, its files' names and bytes, its
// text, and what the field holds afterwards. A program of the desktop account's (not root) owns
// the clipboard or the primary selection, offering a file only root may read, or one that does
// not exist, as text/uri-list and x-special/gnome-copied-files, or a text as UTF8_STRING and
// text/plain; another clicks into the page and, once the page reports that its field has the
// focus, pastes with Ctrl+V or the middle button, through XTEST. A paste of a file carries no
// file and no byte of it reaches the fixture; a paste of a text carries the text into the
// field; the owner keeps its selection throughout.
// Writes test-artifacts/web_paste_NAME.png for each paste.
#include <sys/stat.h>

#include <QRect>
#include <string>
#include <vector>

#include "rig/desktop/elevated_client.h"
#include "rig/rig.h"

namespace {

using namespace std::chrono_literals;
using fixtures::FixtureAnswer;

constexpr QRgb kPageColour = 0xff6b2fa3;
constexpr char kSecret[] = "root-only bytes 5e1c9a";
const QByteArray kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<title>Fixture paste page</title></head><body style="margin:0;background:#6b2fa3">
<textarea id="f" placeholder="Paste here" style="position:fixed;left:0;top:0;width:100%;
  height:100%;margin:0;border:0;box-sizing:border-box;resize:none;background:#6b2fa3;color:#fff;
  font:20px sans-serif"></textarea>
<script>
const f = document.getElementById('f');
f.value = '';
document.addEventListener('mouseup', (e) => {
  if (e.button === 0) fetch('/clicked?field=' + (document.activeElement === f && document.hasFocus()));
});
document.addEventListener('keydown', (e) => fetch('/key?' + e.key));
f.addEventListener('paste', async (e) => {
  f.value = '';
  const d = e.clipboardData;
  const r = {types: Array.from(d.types), items: [], files: [], text: d.getData('text/plain')};
  const files = Array.from(d.files);
  for (const item of d.items) {
    r.items.push({kind: item.kind, type: item.type});
    const file = item.kind === 'file' ? item.getAsFile() : null;
    if (file) files.push(file);
  }
  for (const file of files) {
    let bytes;
    try { bytes = await file.text(); } catch (x) { bytes = 'unreadable: ' + x; }
    r.files.push({name: file.name, bytes: bytes});
  }
  setTimeout(() => {
    r.value = f.value;
    fetch('/pasted', {method: 'POST', body: JSON.stringify(r)});
  }, 300);
});
)" + QByteArray(rig::kReportShown) + "</script></body></html>";

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What the page told the fixture: its clicks, its keys, its pastes.
std::string Seen(const fixtures::ApiFixtureServer& api) {
  std::string out;
  for (const auto& r : api.requests()) {
    out += r.method.toStdString() + " " + r.path.toStdString() + " " + r.query.toStdString() +
           " " + r.body.toStdString() + "\n";
  }
  return out;
}

struct Paste {
  const char* name;
  const char* selection;  // CLIPBOARD or PRIMARY
  std::string file;       // a file offered as text/uri-list and x-special/gnome-copied-files
  std::string text;       // else a text offered as UTF8_STRING and text/plain
  const char* action;     // keys (Ctrl+V) or middle (the middle button)
};

// What the desktop account's hands do on `display`: xtest_input with `args`.
rig::CmdResult Input(const rig::ElevatedPageClient& page, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {TBQ_DESKTOP_PROGRAMS "/xtest_input"};
  argv.insert(argv.end(), args.begin(), args.end());
  return rig::Run(rig::AsDesktopUser(argv, page.display()), 10s);
}

TEST(AppWebPasteE2E, APasteIntoThePageCarriesItsTextAndNeverAFile) {
  TBQ_REQUIRE_ROOT();
  if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  rig::ElevatedPageClient page({"paste", kPage, kPageColour});
  rig::TempDir files("pastefiles");
  const std::string secret = files.path() + "/root-only.txt";
  rig::WriteFile(secret, kSecret);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  page.api().always("POST", "/pasted", FixtureAnswer::http(204));
  ASSERT_TRUE(page.Start());
  const QRect box = page.Shoot("web_paste_page").box;
  ASSERT_GT(box.width(), 100);
  const std::string x = std::to_string(box.center().x()), y = std::to_string(box.center().y());

  const Paste pastes[] = {
      {"text_keys", "CLIPBOARD", "", "pasted with keys \xe2\x9c\x93 7", "keys"},
      {"file_keys", "CLIPBOARD", secret, "", "keys"},
      {"missing_file_keys", "CLIPBOARD", files.path() + "/no-such-file", "", "keys"},
      {"text_middle", "PRIMARY", "", "pasted with the middle button", "middle"},
      {"file_middle", "PRIMARY", secret, "", "middle"},
  };
  for (const Paste& p : pastes) {
    SCOPED_TRACE(p.name);
    page.api().clearRequests();
    const std::string out = files.path() + "/" + p.name + ".out";
    const bool offersFile = !p.file.empty();
    rig::Spawned owner(
        rig::AsDesktopUser({TBQ_DESKTOP_PROGRAMS "/clipboard_owner", p.selection,
                            offersFile ? "files" : "text", offersFile ? p.file : p.text},
                           page.display()),
        {}, out);
    const auto pasted = [&] { return page.api().requestsTo("POST", "/pasted"); };
    ASSERT_TRUE(rig::WaitUntil([&] { return Has(rig::ReadFile(out), "owned"); }, 10s))
        << rig::ReadFile(out);
    const rig::CmdResult click = Input(page, {"click", x, y});
    ASSERT_TRUE(click.ok()) << click.output;
    const auto focused = [&] {
      for (const auto& r : page.api().requestsTo("GET", "/clicked")) {
        if (r.query == "field=true") return true;
      }
      return false;
    };
    ASSERT_TRUE(rig::WaitUntil(focused, 10s, 100ms))
        << "the click did not put the focus in the page's field\n"
        << Seen(page.api());
    const rig::CmdResult paste = std::string(p.action) == "keys"
                                     ? Input(page, {"keys"})
                                     : Input(page, {"middle", x, y});
    ASSERT_TRUE(paste.ok()) << paste.output;
    if (offersFile) {
      // A paste event, if one comes, reports within this time; the client asks the owner first.
      rig::WaitUntil([&] { return !pasted().empty(); }, 8s, 100ms);
      EXPECT_TRUE(Has(rig::ReadFile(out), "request TARGETS"))
          << rig::ReadFile(out) << Seen(page.api());
    } else {
      ASSERT_TRUE(rig::WaitUntil([&] { return !pasted().empty(); }, 15s, 100ms))
          << rig::ReadFile(out) << Seen(page.api());
    }
    page.Shoot(std::string("web_paste_") + p.name);
    for (const auto& request : pasted()) {
      const auto report = request.json();
      SCOPED_TRACE(report.dump());
      EXPECT_TRUE(report["files"].empty());
      for (const auto& item : report["items"]) EXPECT_NE(item.value("kind", ""), "file");
      for (const auto& type : report["types"]) EXPECT_NE(type.get<std::string>(), "Files");
      if (!offersFile) {
        EXPECT_EQ(report["text"], p.text);
        EXPECT_EQ(report["value"], p.text);
      }
    }
    for (const auto& request : page.api().requests()) {
      EXPECT_FALSE(Has(request.body.toStdString(), kSecret)) << request.path.toStdString();
    }
    EXPECT_FALSE(Has(rig::ReadFile(out), "lost")) << "the client took the selection";
    EXPECT_TRUE(owner.Running()) << rig::ReadFile(out);
    owner.Stop();
    ASSERT_TRUE(page.Running()) << page.Logs();
  }
}

}  // namespace
