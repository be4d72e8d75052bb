/*
 * Turns a filter text into a default level plus a list of targets with levels, and answers which
 * level holds for a given target. parse_log_filter accepts the whole text or nothing, which lets
 * the caller fall back to default_log_filter. Lookups scan the list through covers and pick the
 * most specific match.
 */
#include "log/filter.hpp"

#include "vyx_common/log.hpp"

#include <algorithm>
#include <cctype>

namespace vyx_common::log {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  // The rest must be empty or start with "::", so "a" covers "a" and "a::b" but not "ab".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  size_t best = 0;
  auto level = default_level;
  for (const auto& [name, lvl] : targets) {
    // With >= the later of two equally long matches wins: "a=info,a=debug" gives debug for "a".
    if (name.size() >= best && covers(name, target)) {
      best = name.size();
      level = lvl;
    }
  }
  return level;
}

std::optional<LogFilter> parse_log_filter(std::string_view spec) {
  // default_level starts as off, so "a=info" alone silences every target outside "a".
  LogFilter f;
  bool any = false;
  while (true) {
    auto comma = spec.find(',');
    auto part = trim(spec.substr(0, comma));
    // Empty parts are passed over, so "info,,a=debug" and a trailing comma are accepted.
    if (!part.empty()) {
      any = true;
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so a target called "info" can only be named with
        // '='. If several bare levels appear, the last one stays.
        if (auto lvl = parse_level(part)) f.default_level = *lvl;
        else if (valid_target(part)) f.targets.emplace_back(std::string(part), spdlog::level::trace);
        else return std::nullopt;
      } else {
        auto name = trim(part.substr(0, eq));
        auto lvl = parse_level(trim(part.substr(eq + 1)));
        // A missing level, as in "a=", also fails here and rejects the whole text.
        if (!valid_target(name) || !lvl) return std::nullopt;
        f.targets.emplace_back(std::string(name), *lvl);
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // Nothing to parse is no specification.
  if (!any) return std::nullopt;
  return f;
}

LogFilter default_log_filter() {
  LogFilter f;
  f.default_level = spdlog::level::debug;
  for (auto t : {kHttpClientTarget, kTlsTarget, kWebRtcTarget}) f.targets.emplace_back(std::string(t), spdlog::level::warn);
  return f;
}

}  // namespace vyx_common::log
