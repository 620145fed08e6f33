// The guard's environment as its own files use it.
#pragma once

#include <string>

#include "host/route_guard/physical_default.h"

namespace PhysicalDefault {

const Environment& CurrentEnvironment();
void Log(const std::string& text);

}  // namespace PhysicalDefault
