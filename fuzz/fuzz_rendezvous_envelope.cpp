// Envelope codec: whatever parses is written back, parses to the same value,
// and writes to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "vyx_common/rendezvous_envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto first = vyx_common::parse_rendezvous_envelope({data, size});
  if (!first) return 0;
  auto bytes = vyx_common::write_rendezvous_envelope(*first);
  if (!bytes) std::abort();
  auto second = vyx_common::parse_rendezvous_envelope(*bytes);
  if (!second || !(*second == *first)) std::abort();
  auto again = vyx_common::write_rendezvous_envelope(*second);
  if (!again || *again != *bytes) std::abort();
  return 0;
}
