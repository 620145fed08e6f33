#include "host/startup_repair.h"

// Filled in with the DNS redirection clear and the default-route restore.
void RunStartupRepair() {}
