/*
 * Turns the controller's state into the texts and flags of a tray in two steps. traySnapshotOf()
 * gathers the values, and trayStateFor() works from that snapshot and the time passed in, without
 * asking the controller or the clock.
 */
#include "app/tray_state.h"

#include "app/core/state/app_controller.h"

namespace {
const QString kProduct = QStringLiteral("Tobrelquin");
const QString kSeparator = QStringLiteral(" \u2014 ");
}  // namespace

// An empty node name counts as none, and the product name comes last, so the result is never
// empty.
QString trayServiceDisplayName(const TraySnapshot& snapshot) {
  if (snapshot.selectedNodeName && !snapshot.selectedNodeName->isEmpty())
    return *snapshot.selectedNodeName;
  if (!snapshot.portalUrl.isEmpty()) return snapshot.portalUrl;
  return kProduct;
}

QString trayTooltip(VpnStatus status, AppLocale locale, const QString& serviceDisplayName) {
  switch (status) {
    case VpnStatus::disconnected: return kProduct;
    case VpnStatus::connected: return kProduct + kSeparator + serviceDisplayName;
    default: return kProduct + kSeparator + VpnStatusLabel::label(status, locale);
  }
}

QString formatTrayDuration(qint64 milliseconds) {
  // A clock set back can make the span negative, which shows as zero. 3,725,000 ms is 3725 s and
  // gives "01:02:05"; hours do not wrap, so 100 hours give "100:00:00".
  const qint64 s = milliseconds < 0 ? 0 : milliseconds / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(s / 3600, 2, 10, QLatin1Char('0'))
      .arg((s % 3600) / 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

TrayState trayStateFor(const TraySnapshot& snapshot, const QDateTime& now) {
  const AppStrings& strings = AppStrings::forLocale(snapshot.locale);
  const QString displayName = trayServiceDisplayName(snapshot);
  TrayState state;
  // A selected node is enough even if its name is empty, unlike in the display name.
  state.canConnect = snapshot.selectedNodeName.has_value() || snapshot.hasAvailableNodes;
  state.status = snapshot.status;
  state.locale = snapshot.locale;
  if (snapshot.status != VpnStatus::disconnected) state.serviceName = displayName;
  state.tooltip = trayTooltip(snapshot.status, snapshot.locale, displayName);
  // The transport line depends on the start time too: without connectedAt both labels stay unset.
  if (snapshot.status == VpnStatus::connected && snapshot.connectedAt) {
    state.durationLabel =
        strings.trayConnectedDuration(formatTrayDuration(snapshot.connectedAt->msecsTo(now)));
    if (snapshot.dataTransport && !snapshot.dataTransport->isEmpty())
      state.transportLabel = strings.trayTransport(snapshot.dataTransport->toUpper());
  }
  return state;
}

TraySnapshot traySnapshotOf(const AppController& controller, AppLocale locale) {
  TraySnapshot s;
  s.status = controller.status();
  if (controller.selectedNode()) s.selectedNodeName = controller.selectedNode()->name;
  // The controller's available nodes: the network configuration's, else the service's.
  s.hasAvailableNodes = (controller.networkConfig() && !controller.networkConfig()->nodes.isEmpty()) ||
                        (controller.zuInfo() && !controller.zuInfo()->nodes.isEmpty());
  s.portalUrl = controller.portalUrl();
  s.dataTransport = controller.dataTransport();
  s.connectedAt = controller.connectedAt();
  s.locale = locale;
  return s;
}
