// The log filter: a default level and per-target levels, written as a
// comma-separated list of "level" and "target=level" (a bare target means
// trace for it). A directive applies to its target and every target below
// it ("a" covers "a::b"); the longest one that applies wins.
#pragma once

#include <spdlog/common.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx_common::log {

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::off;
  std::vector<std::pair<std::string, spdlog::level::level_enum>> targets;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

// nullopt when any part fails to parse (the whole value is then ignored).
std::optional<LogFilter> parse_log_filter(std::string_view spec);
// debug, with warn for the HTTP-client, TLS and WebRTC library targets.
LogFilter default_log_filter();

}  // namespace vyx_common::log
