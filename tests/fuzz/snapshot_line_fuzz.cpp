// The snapshot file may be damaged or planted: any first line must load or be refused, and
// what loads must write back to a line that loads the same.
#include <cstdlib>
#include <string_view>

#include "host/route_guard/physical_default.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  PhysicalDefaultSnapshot r;
  PhysicalDefault::ParseSnapshotLine(line, &r);
  if (!r.valid) return 0;
  PhysicalDefaultSnapshot again;
  PhysicalDefault::ParseSnapshotLine(PhysicalDefault::FormatSnapshotLine(r), &again);
  if (!again.valid || again.luid != r.luid || again.if_index != r.if_index ||
      again.gateway != r.gateway || again.metric != r.metric ||
      again.gateway_text != r.gateway_text) {
    abort();
  }
  return 0;
}
