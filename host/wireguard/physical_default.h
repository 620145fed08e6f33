// The default-route guard (declarations follow with its implementation).
#pragma once

#include "host/route_entry.h"
