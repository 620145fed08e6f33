// Opening pages outside the app, in the program the desktop has for them (the default browser).
#pragma once

#include <QString>
#include <QUrl>

namespace toolkit {
class UrlLauncher;
}

// Hands the address to the URL launcher unchanged; true when it was opened. No launcher: false.
bool launchExternalUrl(toolkit::UrlLauncher* launcher, const QUrl& url);

// Any text: trimmed and parsed leniently; only http and https addresses are handed on. Every
// failure is false.
bool openInSystemBrowser(toolkit::UrlLauncher* launcher, const QString& text);
