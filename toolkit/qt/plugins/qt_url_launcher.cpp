/*
 * Opens http and https addresses outside the process, by one of two routes. Launch checks the
 * address first, then either calls the open function directly or, when elevated, finds the
 * invoking user and starts the opener program under that user's id and environment. The elevated
 * route does not fall back to the direct one: without such a user or a successful start it returns
 * false.
 */
#include "toolkit/qt/plugins/qt_url_launcher.h"

#include <QDesktopServices>
#include <cstdio>
#include <cstring>

#include "platform/process/user_program.h"

namespace toolkit {

QtUrlLauncher::QtUrlLauncher(Deps deps) : deps_(std::move(deps)) {
  if (!deps_.open) deps_.open = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

bool QtUrlLauncher::IsWebAddress(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  return scheme == "http" || scheme == "https";
}

bool QtUrlLauncher::Launch(const QUrl& url) {
  // The desktop would start whatever program claims any other scheme (file, custom handlers).
  if (!IsWebAddress(url)) return false;
  if (deps_.elevated) return LaunchAsInvokingUser(url);
  return deps_.open(url);
}

bool QtUrlLauncher::LaunchAsInvokingUser(const QUrl& url) {
  // The messages name only the host, which keeps the path and query out of stderr.
  const std::string host = url.host().toStdString();
  std::string why;
  const auto user = platform::process::FindInvokingUser(&why);
  if (!user) {
    std::fprintf(stderr, "URL launcher: not opening %s: a browser never runs as root, and %s\n",
                 host.c_str(), why.c_str());
    return false;
  }
  const std::string address = url.toString(QUrl::FullyEncoded).toStdString();
  int error = 0;
  // The argument list begins with the program itself.
  if (!platform::process::StartAsUser(deps_.userOpener, {deps_.userOpener, address}, *user,
                                      platform::process::UserEnvironment(*user), &error)) {
    std::fprintf(stderr, "URL launcher: %s as uid %u failed for %s: %s\n",
                 deps_.userOpener.c_str(), static_cast<unsigned>(user->uid), host.c_str(),
                 std::strerror(error));
    return false;
  }
  return true;
}

}  // namespace toolkit
