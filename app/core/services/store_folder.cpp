/*
 * Joins the config home, the organization name and the application name into one path and leaves
 * creating it to private_file.
 */
#include "app/core/services/store_folder.h"

#include <QCoreApplication>

#include "app/core/utils/private_file.h"
#include "platform/paths/paths.h"

namespace {

// Each name falls back separately, so the path keeps both levels.
QString NameOr(const QString& name) { return name.isEmpty() ? QStringLiteral("Tobrelquin") : name; }

}  // namespace

QString UserStoreFolder() {
  const QString base = QString::fromStdString(platform::paths::ConfigHome());
  return base + "/" + NameOr(QCoreApplication::organizationName()) + "/" +
         NameOr(QCoreApplication::applicationName());
}

bool EnsurePrivateFolder(const QString& folder, QString* error) {
  return private_file::ensureFolder(folder, error);
}
