#include "host/ui/host_main.h"

#include <unistd.h>

#include <QApplication>

#include "host/debug_log.h"
#include "host/ui/command_line.h"
#include "platform/process/single_instance.h"

void SetVersionMetadata() {
  QCoreApplication::setOrganizationName(kHostTitle);
  QCoreApplication::setApplicationName(kHostTitle);
  QCoreApplication::setApplicationVersion(kHostVersion);
  // Ties the window to packaging/tobrelquin.desktop (its icon and the "larkspan" links).
  QGuiApplication::setDesktopFileName("tobrelquin");
}

int RunHost(int argc, char** argv, HostOptions options) {
  // Read before QApplication, which takes its own options out of argv.
  const bool relaunched = IsElevatedRelaunch(argc, argv);
  const std::vector<std::string> entryArguments = CommandLineArgumentsUtf8(argc, argv);
  std::vector<std::string> processArguments(argv, argv + argc);

  SetVersionMetadata();
  // The app's web views load QtWebEngine from app.so, after the application exists; it needs
  // shared GL contexts from the start, and its sandbox cannot run as root.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
  }
  QApplication app(argc, argv);
  // The window's own destruction ends the loop; hiding it to the tray must not.
  QApplication::setQuitOnLastWindowClosed(false);

  const std::string lockFolder = options.lockFolder.empty()
                                     ? platform::process::DefaultLockFolder()
                                     : options.lockFolder;
  const std::string endpoint = ActivationEndpoint(lockFolder);
  platform::process::SingleInstanceLock lock(lockFolder);
  platform::process::AcquireRetry retry;
  retry.interval = options.retryInterval;
  bool owned = platform::process::AcquireSingleInstance(lock, relaunched, retry);
  std::string runningEndpoint = endpoint;
  // An unelevated host locks in its own runtime folder; an elevated host already running is
  // still the one instance of this machine.
  if (owned && options.lockFolder.empty() &&
      lockFolder != platform::process::kElevatedLockFolder &&
      platform::process::LockHeldByAnotherProcess(platform::process::kElevatedLockFolder)) {
    lock.Close();
    owned = false;
    runningEndpoint = ActivationEndpoint(platform::process::kElevatedLockFolder);
  }
  if (!owned) {
    ActivateRunningInstance(runningEndpoint, options.showMessage);
    return relaunched ? 1 : 0;
  }

  // "Beside the executable": applicationDirPath resolves /proc/self/exe.
  const std::string dataFolder =
      options.dataFolder.empty() ? QCoreApplication::applicationDirPath().toStdString() + "/data"
                                 : options.dataFolder;
  toolkit::AppProject project = toolkit::AppProject::FromDataFolder(dataFolder);
  project.entrypointArguments = entryArguments;

  if (options.parts.processArguments.empty()) options.parts.processArguments = processArguments;
  auto window = std::make_unique<HostWindow>(std::move(project), std::move(options.parts));
  window->SetActivationEndpoint(endpoint);
  if (!window->Create(kHostTitle, {10, 10}, {1280, 720})) {
    lock.Close();
    window.reset();
    return 1;
  }
  window->SetQuitOnClose(true);

  const int code = app.exec();

  // A relaunched instance may take over while this one still disconnects.
  lock.Close();
  window.reset();
  return code;
}
