/*
 * Gives tunnels the process-wide PhysicalDefault through the RouteGuard interface.
 */
#include "host/route_guard/route_guard.h"

#include "host/route_guard/physical_default.h"

RouteGuard& SystemRouteGuard() { return SystemPhysicalDefault(); }
