#include "base/allocator.h"

#include <malloc.h>

namespace vorlen {
namespace {

constexpr int kMappedFrom = 1 << 20;
constexpr int kTrimAbove = 1 << 20;

}  // namespace

void fix_allocator_thresholds() {
  // Setting either turns the dynamic adjustment off.
  ::mallopt(M_MMAP_THRESHOLD, kMappedFrom);
  ::mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

void release_free_memory() { ::malloc_trim(0); }

}  // namespace vorlen
