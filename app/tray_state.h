// What the tray shows, computed from one reading of the controller: the values the root pushes to
// TrayService::updateState every 2 s and after each tray action.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

#include "app/core/i18n/app_strings.h"
#include "app/core/models/vpn_status.h"
#include "app/core/services/tray_service.h"

// The controller's fields the tray reads, at one moment.
struct TraySnapshot {
  VpnStatus status = VpnStatus::disconnected;
  // The selected node's name; none when no node is selected.
  std::optional<QString> selectedNodeName;
  bool hasAvailableNodes = false;
  QString portalUrl;
  // "tcp" or "udp" as the host reported it; none or empty when unknown.
  std::optional<QString> dataTransport;
  std::optional<QDateTime> connectedAt;
  AppLocale locale = AppLocale::zh;
};

class AppController;

// The controller's tray fields now; the texts in `locale` (the locale controller's).
TraySnapshot traySnapshotOf(const AppController& controller, AppLocale locale);

// The state to push, with the connected duration measured up to `now`.
TrayState trayStateFor(const TraySnapshot& snapshot, const QDateTime& now);

// The selected node's name when not empty, else the portal address when not empty, else
// "Tobrelquin".
QString trayServiceDisplayName(const TraySnapshot& snapshot);
// "Tobrelquin" while disconnected; "Tobrelquin — " and the service while connected; "Tobrelquin — "
// and the status text otherwise.
QString trayTooltip(VpnStatus status, AppLocale locale, const QString& serviceDisplayName);
// HH:MM:SS of whole seconds, hours not capped (360,000 s read 100:00:00); a negative span is 0.
QString formatTrayDuration(qint64 milliseconds);
