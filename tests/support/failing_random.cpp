// OpenSSL 3 still runs RAND_bytes through a RAND_METHOD set with
// RAND_set_rand_method, deprecated but kept for exactly this: replacing the
// generator. The deprecation warning is silenced for this file only.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "support/failing_random.h"

#include <openssl/rand.h>

namespace kvr::test {
namespace {

int NoBytes(unsigned char*, int) { return 0; }
int NotSeeded() { return 0; }

const RAND_METHOD kFailing = {
    nullptr,    // seed
    NoBytes,    // bytes
    nullptr,    // cleanup
    nullptr,    // add
    NoBytes,    // pseudorand
    NotSeeded,  // status
};

}  // namespace

FailingRandom::FailingRandom() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }

FailingRandom::~FailingRandom() { RAND_set_rand_method(previous_); }

}  // namespace kvr::test
