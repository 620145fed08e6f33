// Test aid: while armed on the calling thread, every heap block that thread frees is searched
// for a text, so a test can show that no copy of a secret was left behind in freed memory.
#pragma once

#include <string_view>

namespace freed_memory {

void Arm(std::string_view needle);
// Stops the search; the number of freed blocks that held the text.
int Disarm();

}  // namespace freed_memory
