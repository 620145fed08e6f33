// Repairs what an earlier run left behind (DNS redirection, tunnel default routes, the physical
// default route). Runs once per start on a thread of its own; best effort, never throws.
#pragma once

void RunStartupRepair();
