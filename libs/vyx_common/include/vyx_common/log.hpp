// One logging facility with module-path targets ("vyx_common::config",
// "libcorvane::ipc", ...). Every target is an spdlog logger whose name is the
// target; its level comes from the filter. Until init_log has run, log calls
// go nowhere (except to a test sink).
//
// The filter is APP_LOG when set and valid: a comma-separated list of
// "level" (the default) and "target=level" pairs, a bare target meaning
// trace; a directive covers its target and those below it ("a" covers
// "a::b"), the longest one wins; levels error, warn, info, debug, trace,
// off. A value with any part that fails to parse is ignored as a whole.
// Otherwise the default: debug, warn for the library targets below.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace vyx_common::log {

enum class Level { Error, Warn, Info, Debug, Trace };

// Targets for diagnostics relayed from the HTTP-client, TLS and WebRTC
// libraries; the default filter keeps only their warnings and errors.
inline constexpr std::string_view kHttpClientTarget = "beast";
inline constexpr std::string_view kTlsTarget = "openssl";
inline constexpr std::string_view kWebRtcTarget = "webrtc";

// The logger of a target, created on first use. Never null.
spdlog::logger& target(std::string_view name);

// Test seam, for the log capture of the test-support library only: while a
// test sink is registered, every target logs at every level whatever the
// filter and whether or not init_log has run, and each line is handed to
// every registered sink (the log files still get only what the filter lets
// through). A sink runs under the logging lock, so it must not log; once
// remove_test_sink has returned it is not called again.
using TestSink = std::function<void(Level level, std::string_view target, std::string_view message)>;
uint64_t add_test_sink(TestSink sink);
void remove_test_sink(uint64_t id);

}  // namespace vyx_common::log

namespace vyx_common {

// Sets up logging once per process; every later call does nothing. Log files
// go to log_dir()/<name> (a name beginning with "/" replaces log_dir; an
// empty log_dir leaves the name as a relative path), the file in use named
// <executable stem>_rCURRENT.log, rotated at the first line of a new local
// day and at start-up, the 31 newest rotated files kept. With `async` lines
// are written by a background thread. When the directory or the file cannot
// be set up the process runs without logging, silently.
void init_log(bool async, std::string_view name);

}  // namespace vyx_common

#define VYX_LOG_AT(lvl, tgt, ...) \
  SPDLOG_LOGGER_CALL((&::vyx_common::log::target(tgt)), lvl, __VA_ARGS__)
#define LOG_ERROR(tgt, ...) VYX_LOG_AT(spdlog::level::err, tgt, __VA_ARGS__)
#define LOG_WARN(tgt, ...) VYX_LOG_AT(spdlog::level::warn, tgt, __VA_ARGS__)
#define LOG_INFO(tgt, ...) VYX_LOG_AT(spdlog::level::info, tgt, __VA_ARGS__)
#define LOG_DEBUG(tgt, ...) VYX_LOG_AT(spdlog::level::debug, tgt, __VA_ARGS__)
#define LOG_TRACE(tgt, ...) VYX_LOG_AT(spdlog::level::trace, tgt, __VA_ARGS__)
