#include "web_engine_main.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <unistd.h>

#include <QApplication>
#include <filesystem>

#ifdef TBQ_WEB_VIEW_HTTPS
#include "nss_trust.h"
#include "tests/fixtures/test_pki.h"
#endif

namespace {

std::string g_trustProblem = "built without NSS: no https pages";

#ifdef __SANITIZE_ADDRESS__
// LeakSanitizer scans a library's globals and names its frames only while it is mapped. The GL
// driver is unloaded when the display closes, and what its globals still held showed as leaks of
// an unknown module: every library loaded by now stays until the process ends.
void KeepLibrariesLoaded() {
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void*) {
        if (info->dlpi_name && info->dlpi_name[0] == '/')
          dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
      },
      nullptr);
}
#endif

}  // namespace

const std::string& BrowserTrustProblem() { return g_trustProblem; }

int main(int argc, char** argv) {
  std::string home;
#ifdef TBQ_WEB_VIEW_HTTPS
  // Before the engine starts: it reads its trust store once.
  std::string whyNot;
  g_trustProblem = TrustCaForBrowserEngine(fixtures::TestCa::shared().certPem(), &home, &whyNot)
                       ? std::string()
                       : whyNot;
#endif
  // As the host starts it: shared GL contexts before the application, no sandbox for root.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (geteuid() == 0) qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int code = RUN_ALL_TESTS();
#ifdef __SANITIZE_ADDRESS__
  KeepLibrariesLoaded();
#endif
  if (!home.empty()) std::filesystem::remove_all(home);
  return code;
}
