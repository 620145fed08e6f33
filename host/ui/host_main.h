// The host's start-up and shut-down around its window and event loop.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/ui/activation.h"
#include "host/ui/host_window.h"

inline constexpr char kHostTitle[] = "Tobrelquin";
inline constexpr char kHostVersion[] = TBQ_VERSION;  // "1.1.35+80"

// Everything a test must replace to run hosts side by side without waiting for real; the
// defaults are the product's.
struct HostOptions {
  std::string lockFolder;  // empty: platform::process::DefaultLockFolder()
  std::chrono::milliseconds retryInterval{500};
  MessageBoxFn showMessage;  // empty: ShowInformationBox
  std::string dataFolder;    // empty: "data" beside the executable
  HostWindow::Deps window;
  // Variables (by prefix) that a start for a user keeps beside the host's own list: a test
  // host's seams. The product keeps none.
  std::vector<std::string> keptVariablePrefixes;
};

// Names the organisation, application and version (read by the app) before anything else.
void SetVersionMetadata();

// The process entry: returns the exit code (0, or 1 when the window or the app cannot start or a
// relaunched instance gave up waiting for its predecessor).
int RunHost(int argc, char** argv, HostOptions options = {});
