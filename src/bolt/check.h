// The check a store makes of a file before it reads any of its pages: the
// meta it opens with must describe trees the rest of the store can walk and
// change without reading outside the file or corrupting it further.
#pragma once

#include <cstddef>

#include "bolt/format.h"
#include "common/error.h"

namespace kvr::bolt {

// Deepest nesting of tree levels and buckets accepted, counted together. A
// queue file is two or three levels deep; the limit only keeps a crafted
// file from exhausting the stack of the code that walks it recursively.
inline constexpr int kMaxCheckDepth = 64;

// Checks, from meta `m`, the freelist page and every page of every bucket
// that `m` reaches, in the `file_size` bytes at `file` (page size
// `page_size`). Each page must lie below the high water mark and within the
// file, carry its own id, be of the expected type, hold its elements, keys
// and values inside its span, and be reached only once; keys are not empty
// and strictly ascending across a whole bucket, a branch key equals the
// first key of its child, only the root page of a bucket may be empty, and
// no page in use is listed as free. Inline buckets are checked the same way
// inside their values. The first fault found is returned as a kCorruption
// error ("page 7: leaf element 2 outside its page").
Result<void> CheckStructure(const char* file, std::size_t file_size, std::size_t page_size,
                            const format::Meta& m);

}  // namespace kvr::bolt
