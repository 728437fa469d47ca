/*
 * Wraps a read-only file mapping in an object that owns it, along with the page size query. Map
 * creates the mapping, moves pass it on and leave the source empty, and Reset or the destructor
 * unmaps it. Pointers taken from data() are invalid after that.
 */
#include "platform/mmap.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace kvr::platform {

std::size_t PageSize() {
  long size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, hence the fallback.
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

Mapping::Mapping(Mapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    Reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

Mapping::~Mapping() { Reset(); }

// The mapping does not need `fd` afterwards: closing the descriptor leaves it in place.
Result<Mapping> Mapping::Map(int fd, std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    return Fail(std::string("mmap error: ") + std::strerror(errno));
  }
  // Tree walks jump between pages; read-ahead would only waste memory.
  (void)::madvise(p, size, MADV_RANDOM);
  Mapping m;
  m.data_ = static_cast<const char*>(p);
  m.size_ = size;
  return m;
}

void Mapping::Reset() {
  // The null check makes repeated calls harmless.
  if (data_ != nullptr) {
    ::munmap(const_cast<char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }
}

}  // namespace kvr::platform
