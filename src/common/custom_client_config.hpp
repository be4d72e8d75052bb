// The custom client configuration of an installation: "custom_.txt" in
// "../Resources" next to the executable's directory, Base64 of a JSON object
// that renames the application and presets option values.
#pragma once

#include <string_view>

namespace corvane::common {

// Runs once, first thing at start-up (before logging exists).
void load_custom_client_config();
// Decodes, parses and applies the trimmed file content.
void apply_custom_client_config(std::string_view text);

}  // namespace corvane::common
