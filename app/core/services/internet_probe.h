// Whether the internet is reachable at all: a lookup of the build's probe host with the system
// resolver, true when it answers with an address within five seconds.
#pragma once

#include <QCoro/QCoroTask>

#include "app/core/utils/scheduler.h"

QCoro::Task<bool> LookUpProbeHost(Scheduler& scheduler);
