// Writing a file only its owner may read, whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kvr::platform {

// Writes `content` to `path` so that a reader finds the old file or the whole
// new one, never a part of it: into a temporary file beside `path`, created
// with mode 0600 (never readable by others, not even for a moment), written,
// synced, then renamed over `path`, and the directory synced. On failure the
// temporary file is removed and `path` is left as it was; the error text is
// the system's, after the step and the file ("write <tmp>: No space left on
// device"). Its kind is ErrorKind::kUnavailable when no file could be made
// in the directory (the directory must exist), ErrorKind::kIOError when the
// bytes could not be written, synced or put in place.
// Thread-safe: concurrent writes to one path leave one of them whole.
Result<void> WritePrivateFile(const std::string& path, std::string_view content);

}  // namespace kvr::platform
