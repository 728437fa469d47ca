#include "platform/allocator.h"

#include <malloc.h>

namespace kvr::platform {

void TuneAllocator() {
  constexpr int kMmapThreshold = 16 << 20;
  constexpr int kTrimThreshold = 32 << 20;
  // Setting either value by hand turns off glibc's sliding thresholds; both
  // are set so the pair stays consistent.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

}  // namespace kvr::platform
