// A random generator that cannot be seeded, for tests of the paths that
// need random bytes (UUIDs, multipart boundaries).
#pragma once

#include <openssl/types.h>

namespace kvr::test {

// While an object of this type lives, every RAND_bytes call of OpenSSL in
// this process fails, as on a system whose generator cannot be seeded; the
// generator before it is put back when it goes. It swaps a process-wide
// setting: for tests that run on one thread (each test is a process of its
// own under ctest).
class FailingRandom {
 public:
  FailingRandom();
  ~FailingRandom();
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  const RAND_METHOD* previous_;  // in force before
};

}  // namespace kvr::test
