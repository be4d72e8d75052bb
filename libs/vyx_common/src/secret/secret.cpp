/*
 * Zeroes memory through libsodium, whose call the optimizer does not remove.
 */
#include "vyx_common/secret.hpp"

#include <sodium.h>

namespace vyx_common {

void wipe_bytes(void* p, size_t n) { sodium_memzero(p, n); }

}  // namespace vyx_common
