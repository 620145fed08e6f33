#include "host/ui/host_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include <QApplication>
#include <QSocketNotifier>

#include "host/debug_log.h"
#include "host/installed_tree.h"
#include "host/log_text.h"
#include "host/self_test/self_test.h"
#include "host/ui/command_line.h"
#include "host/ui/web_content.h"
#include "platform/paths/paths.h"
#include "platform/process/elevation.h"
#include "platform/process/relaunch.h"
#include "platform/process/session_env.h"
#include "platform/process/single_instance.h"
#include "toolkit/qt/clipboard_text_only.h"
#include "toolkit/qt/drop_refusal.h"

namespace {

int g_endSignalWrite = -1;

void OnEndSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (g_endSignalWrite >= 0) {
    ssize_t n = write(g_endSignalWrite, &b, 1);
    (void)n;
  }
  errno = saved;
}

constexpr std::array<int, 3> kEndSignals = {SIGTERM, SIGINT, SIGHUP};

// SIGTERM, SIGINT and SIGHUP end the event loop, so the host tears down as when its window
// closes and exits 0. The handler only writes to a pipe; a signal during the teardown (which
// runs after the loop) finds no loop to end and changes nothing.
class EndSignals {
 public:
  EndSignals() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      DebugLog("Host: signal pipe failed; signals end the host without teardown");
      return;
    }
    read_ = fds[0];
    write_ = fds[1];
    g_endSignalWrite = write_;
    notifier_ = std::make_unique<QSocketNotifier>(read_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
      unsigned char b = 0;
      int last = 0;
      while (read(read_, &b, 1) == 1) last = b;
      if (last == 0) return;
      DebugLog("Host: signal " + std::to_string(last) + " received; tearing down");
      QCoreApplication::exit(0);
    });
    struct sigaction sa{};
    sa.sa_handler = OnEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kEndSignals.size(); ++i) {
      installed_[i] = sigaction(kEndSignals[i], &sa, &previous_[i]) == 0;
    }
  }
  ~EndSignals() {
    for (size_t i = 0; i < kEndSignals.size(); ++i) {
      if (installed_[i]) sigaction(kEndSignals[i], &previous_[i], nullptr);
    }
    notifier_.reset();
    if (g_endSignalWrite == write_) g_endSignalWrite = -1;
    if (read_ >= 0) close(read_);
    if (write_ >= 0) close(write_);
  }
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

 private:
  int read_ = -1;
  int write_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::array<struct sigaction, 3> previous_{};
  std::array<bool, 3> installed_{};
};

}  // namespace

void SetVersionMetadata() {
  QCoreApplication::setOrganizationName(kHostTitle);
  QCoreApplication::setApplicationName(kHostTitle);
  QCoreApplication::setApplicationVersion(kHostVersion);
  // Ties the window to packaging/tobrelquin.desktop (its icon and the "larkspan" links).
  QGuiApplication::setDesktopFileName("tobrelquin");
}

int RunHost(int argc, char** argv, HostOptions options) {
  // Capabilities without root would act for whoever started the copy, with all it brings; a
  // permitted one is only a call away from effective.
  if (geteuid() != 0 && platform::process::HasCapabilities()) {
    std::fprintf(stderr, "Tobrelquin: refusing to run with capabilities but not as root\n");
    return 2;
  }
  // Who the copy runs for is read once, before anything here changes the environment.
  const std::optional<uid_t> desktopUser = platform::process::StartInvokingUid();
  // A direct pkexec relaunch brings the desktop session as arguments.
  argc = platform::process::ApplySessionArguments(argc, argv);
  // Whoever may start this copy as root chooses its command line and part of its environment;
  // none of that may choose code for Qt or the web engine to load.
  const bool elevated = geteuid() == 0;
  // Root's copy of the display cookie: Qt and the web engine open displays as long as the host
  // runs, and it goes when the host returns.
  platform::process::CookieCopy cookie;
  if (elevated) {
    if (const auto option = UnknownOption(argc, argv)) {
      std::fprintf(stderr, "%s\n", UnknownOptionLine(*option).c_str());
      return 2;
    }
    platform::process::ScrubOptions scrub;
    scrub.keptPrefixes = options.keptVariablePrefixes;
    // Its lines hold what the caller handed over: a locale variable's name can be any bytes.
    cookie = platform::process::ScrubInvokedEnvironment(
        [](const std::string& line) { DebugLog("Host: " + LogText(line)); }, scrub);
    // After the scrub, and never the caller's value: the web engine's helper starts as the web
    // account, or no web view is made.
    options.window.webContentRefusal = ConfineWebContent(
        std::filesystem::path(platform::paths::ExecutablePath()).parent_path().string(),
        [](const std::string& line) { DebugLog(line); });
    // A page's paste would get every local file the clipboard names, read by root.
    if (toolkit::ShowClipboardAsTextOnly()) {
      DebugLog("Host: pastes carry text only");
    } else if (options.window.webContentRefusal.empty()) {
      options.window.webContentRefusal =
          "web content cannot take pastes as text only: the clipboard lookup is not the "
          "executable's";
      DebugLog("Host: " + options.window.webContentRefusal + "; no web view is made");
    }
  }
  // Read before QApplication, which takes its own options out of argv.
  const bool relaunched = IsElevatedRelaunch(argc, argv);
  const std::vector<std::string> entryArguments = CommandLineArgumentsUtf8(argc, argv);
  std::vector<std::string> processArguments(argv, argv + argc);
  HideLinkValues(argc, argv);

  SetVersionMetadata();
  // The app's web views load QtWebEngine from app.so, after the application exists; it needs
  // shared GL contexts from the start, and its sandbox cannot run as root.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (elevated && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  // As root, Qt (and the web engine, which reads Qt's arguments) sees the program alone.
  std::string program = platform::paths::ExecutablePath();
  if (program.empty()) program = argc > 0 && argv[0] ? argv[0] : kHostTitle;
  std::array<char*, 2> programOnly = {program.data(), nullptr};
  int qtArgc = elevated ? 1 : argc;
  char** qtArgv = elevated ? programOnly.data() : argv;
  QApplication app(qtArgc, qtArgv);
  // The window's own destruction ends the loop; hiding it to the tray must not.
  QApplication::setQuitOnLastWindowClosed(false);
  // Any program on the display may forge a drag, and the web engine grants a page the files
  // dropped on it from its browser side, which is root: no window of root's takes a drop.
  if (elevated) {
    new toolkit::DropRefusal(&app);
    DebugLog("Host: drags and drops are refused");
  }

  // An elevated host runs whatever app.so it finds; an installed one takes it only from root.
  // Checked before the single-instance lock, so a refused copy leaves a running one alone.
  const std::string exeFolder = QCoreApplication::applicationDirPath().toStdString();
  if (geteuid() == 0 && options.dataFolder.empty() &&
      access((exeFolder + "/" + host::kInstalledMarker).c_str(), F_OK) == 0) {
    if (auto why = host::CheckInstalledTree(exeFolder + "/data")) {
      DebugLog("Host: refusing the app, " + *why);
      return 1;
    }
  }

  const std::string lockFolder = options.lockFolder.empty()
                                     ? platform::process::DefaultLockFolder()
                                     : options.lockFolder;
  const std::string endpoint = ActivationEndpoint(lockFolder);
  platform::process::SingleInstanceLock lock(lockFolder);
  platform::process::AcquireRetry retry;
  retry.interval = options.retryInterval;
  bool owned = platform::process::AcquireSingleInstance(lock, relaunched, retry);
  // An unelevated host locks in its own runtime folder; an elevated host already running is
  // still the one instance of this machine. Its lock file is root's alone, so its activation
  // socket is what tells it runs.
  if (owned && options.lockFolder.empty() &&
      lockFolder != platform::process::kElevatedLockFolder &&
      RequestActivation(ActivationEndpoint(platform::process::kElevatedLockFolder))) {
    lock.Close();
    TellAlreadyRunning(options.showMessage);
    return relaunched ? 1 : 0;
  }
  if (!owned) {
    ActivateRunningInstance(endpoint, options.showMessage);
    return relaunched ? 1 : 0;
  }

  // "Beside the executable": applicationDirPath resolves /proc/self/exe.
  const std::string dataFolder =
      options.dataFolder.empty() ? QCoreApplication::applicationDirPath().toStdString() + "/data"
                                 : options.dataFolder;
  toolkit::AppProject project = toolkit::AppProject::FromDataFolder(dataFolder);
  project.entrypointArguments = entryArguments;

  // From here on a signal ends the host through the same teardown as a closed window; one
  // that arrives before the loop runs is handled as soon as it does.
  EndSignals endSignals;
  auto window = std::make_unique<HostWindow>(std::move(project), std::move(options.window));
  window->SetActivationEndpoint(endpoint, elevated ? desktopUser : std::nullopt);
  if (!window->Create(kHostTitle, {10, 10}, {1280, 720})) {
    lock.Close();
    window.reset();
    return 1;
  }
  window->SetQuitOnClose(true);
  // Before the loop runs, so no call of the app is handled ahead of them.
  if (VpnPlugin* plugin = window->plugin()) {
    plugin->StartStartupRepair();
    if (AutotestRequested(processArguments)) plugin->StartSelfTest();
  }

  const int code = app.exec();

  // A relaunched instance may take over while this one still disconnects.
  lock.Close();
  // What the app's exit cancelled resumes in calls queued after the loop's last turn (a request
  // it aborted): they run now, while the app still exists, or their tasks would stay suspended.
  QCoreApplication::sendPostedEvents();
  window.reset();
  return code;
}
