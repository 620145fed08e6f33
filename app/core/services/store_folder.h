// The per-user folder of the preferences and the secure store:
// $XDG_CONFIG_HOME/<company>/<product> (both "Tobrelquin"), private to the user.
#pragma once

#include <QString>

// The folder for this user; the company and product names are the application's when the host
// has set them, else "Tobrelquin".
QString UserStoreFolder();

// Creates folder (and missing parents) and makes it 0700. False with *error on failure.
bool EnsurePrivateFolder(const QString& folder, QString* error);
