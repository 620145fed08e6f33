// Older include name of the host debug log.
#pragma once

#include "host/debug_log.h"
