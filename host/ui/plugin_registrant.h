// Registers the toolkit's platform plug-ins for the app, one entry each.
#pragma once

#include <string>

namespace toolkit {
class Engine;
}
class NativeWindow;

// `urlOpener`: the program an elevated URL launcher starts as the invoking user (empty:
// /usr/bin/xdg-open). `webContentRefusal`: while set, the web view factory makes no view and
// answers it.
void RegisterPlugins(toolkit::Engine& engine, NativeWindow& window,
                     const std::string& urlOpener = {},
                     const std::string& webContentRefusal = {});
