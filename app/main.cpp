// The entry the engine calls once the host's window, plug-ins and channel exist.
#include "app/vpn_app.h"
#include "toolkit/qt/app_entry.h"

extern "C" __attribute__((visibility("default"))) int tobrelquin_app_main(
    const TobrelquinAppContext* context) {
  return StartVpnApp(*context);
}
