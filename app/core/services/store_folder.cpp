#include "app/core/services/store_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "platform/paths/paths.h"

namespace {

QString NameOr(const QString& name) { return name.isEmpty() ? QStringLiteral("Tobrelquin") : name; }

}  // namespace

QString UserStoreFolder() {
  const QString base = QString::fromStdString(platform::paths::ConfigHome());
  return base + "/" + NameOr(QCoreApplication::organizationName()) + "/" +
         NameOr(QCoreApplication::applicationName());
}

bool EnsurePrivateFolder(const QString& folder, QString* error) {
  const QFileInfo info(folder);
  if (info.exists() && !info.isDir()) {
    *error = QStringLiteral("not a folder: ") + folder;
    return false;
  }
  if (!info.exists() && !QDir().mkpath(folder)) {
    *error = QStringLiteral("cannot create folder ") + folder;
    return false;
  }
  if (!QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
    *error = QStringLiteral("cannot restrict folder ") + folder;
    return false;
  }
  return true;
}
