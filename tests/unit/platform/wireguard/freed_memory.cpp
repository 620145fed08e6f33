// Replaces the global allocation functions of this test binary with malloc and free, and
// searches what an armed thread frees.
#include "freed_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

thread_local bool t_armed = false;
// A fixed array, so that the search text is not itself a heap block that could be freed and
// counted.
thread_local char t_needle[128];
thread_local size_t t_needle_len = 0;
thread_local int t_hits = 0;

void* Allocate(std::size_t n) {
  // malloc(0) may return null, which would be taken for a failed allocation.
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

void Release(void* p) noexcept {
  // Searches the whole usable block, which can be larger than what was asked for, and does so
  // before free, while the contents may still be read. An empty needle is skipped because memmem
  // would find it in every block.
  if (p && t_armed && t_needle_len &&
      ::memmem(p, malloc_usable_size(p), t_needle, t_needle_len) != nullptr) {
    ++t_hits;
  }
  std::free(p);
}

}  // namespace

namespace freed_memory {

void Arm(std::string_view needle) {
  // A longer needle is cut to its first 128 bytes, and a block holding those counts as a hit.
  t_needle_len = needle.size() < sizeof t_needle ? needle.size() : sizeof t_needle;
  std::memcpy(t_needle, needle.data(), t_needle_len);
  t_hits = 0;
  t_armed = true;
}

int Disarm() {
  t_armed = false;
  return t_hits;
}

}  // namespace freed_memory

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
