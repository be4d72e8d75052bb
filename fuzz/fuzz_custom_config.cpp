// The custom client configuration reader on hostile content: the input as
// the file's text (Base64 decoding and its failures), and the input as the
// JSON document inside valid Base64 (parsing and applying). The seeds are
// JSON documents, so the second path starts from meaningful configurations.
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/custom_client_config.hpp"
#include "vyx_common/paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  corvane::common::apply_custom_client_config(text);

  std::string b64(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  b64.resize(b64.size() - 1);  // the terminating NUL
  corvane::common::apply_custom_client_config(b64);

  vyx_common::set_app_name("Corvane");
  return 0;
}
