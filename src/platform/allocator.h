// Allocator settings for a program that handles items of a few megabytes.
#pragma once

namespace kvr::platform {

// Keeps buffers of up to 16 MiB on the heap, and up to 32 MiB of freed heap
// memory mapped, instead of glibc's defaults. With the defaults every large
// item (a 5 MB attachment is decoded into one buffer and serialised into
// another) costs fresh pages from the kernel each time: page faults make up
// most of the time spent on it. The retained memory is bounded by the trim
// threshold, so the process still gives memory back after a large item.
// Call once at start-up, before any threads are started.
void TuneAllocator();

}  // namespace kvr::platform
