// Placeholder until the default-route guard lands: the saved physical default route.
#pragma once

#include <cstdint>
#include <string>

struct PhysicalDefaultSnapshot {
  bool valid = false;
  uint64_t luid = 0;
  uint32_t if_index = 0;
  uint32_t gateway = 0;
  std::string gateway_text;
  uint32_t metric = 0;
};
