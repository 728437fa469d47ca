// Memory mapping of files and the operating system's page size.
#pragma once

#include <cstddef>

#include "common/error.h"

namespace kvr::platform {

// The operating system's memory page size in bytes (4096 on the usual
// platforms).
std::size_t PageSize();

// A read-only, shared mapping of the first size() bytes of a file. Bytes the
// process writes to the file through its descriptor are visible through the
// mapping at once. The mapping may extend past the end of the file; those
// bytes must not be touched until the file has grown over them.
// Move-only; the destructor unmaps.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& other) noexcept;
  Mapping& operator=(Mapping&& other) noexcept;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();

  // Maps `size` bytes of the open file `fd` from offset 0, for random access.
  static Result<Mapping> Map(int fd, std::size_t size);

  // Unmaps; afterwards data() is null and size() is 0.
  void Reset();

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kvr::platform
