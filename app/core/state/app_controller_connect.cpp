// Connect and disconnect: the status listener, the connect flow, the watchdog and the
// transport poll.
#include "app/core/state/app_controller.h"

// Mirrors each published status. The heartbeat, the watchdog and the transport poll it starts
// and stops are not filled in yet.
void AppController::_onStatusEvent(VpnStatus next) {
  if (_disposed) return;
  status = next;
  _notify();
}
