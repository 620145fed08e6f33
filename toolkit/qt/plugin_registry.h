// The registry is plain C++ and lives in toolkit/; this name stays for the app's includes.
#pragma once

#include "toolkit/plugin_registry.h"
