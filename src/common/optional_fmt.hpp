// Optional values in log lines: "Some(v)" or "None".
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>

namespace corvane::common {

template <typename T>
std::string optional_text(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", *v);
}

}  // namespace corvane::common
