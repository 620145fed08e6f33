// Registers the toolkit's platform plug-ins for the app, one entry each.
#pragma once

namespace toolkit {
class Engine;
}
class NativeWindow;

void RegisterPlugins(toolkit::Engine& engine, NativeWindow& window);
