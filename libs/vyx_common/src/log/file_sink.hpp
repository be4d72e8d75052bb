// Log lines and the log files: the line format, and the file sink that
// rotates the file in use once per local calendar day.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vyx_common/unique_fd.hpp"

namespace vyx_common::log {

// "[2026-01-02 03:04:05.123456 +01:00] INFO [src/x.cpp:12] message\n";
// "<unnamed>" and 0 when the record carries no source position.
std::string format_log_line(const spdlog::details::log_msg& msg);

// Writes to <dir>/<base>_rCURRENT.log. When a line's local date differs
// from the date the file in use was started, that file is renamed to
// <base>_r<start time %Y-%m-%d_%H-%M-%S>.log (with "_<n>" added when that
// name is taken: a rotation never overwrites) and a new one is started;
// then only the 31 newest rotated files are kept.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  static constexpr size_t kKeepRotated = 31;
  using time_point = std::chrono::system_clock::time_point;

  // Opens (and creates) the directory by the checked walk of
  // open_private_dir, rotates a file in use left by an earlier run and
  // starts a new one. nullptr when that fails, or when what is found under
  // the name is not a file of ours (detail::private_file); a rotation that
  // finds such a file writes no lines until the next one.
  static std::shared_ptr<RotatingFileSink> start(const std::filesystem::path& dir, std::string base, time_point now);
  ~RotatingFileSink() override;
  std::filesystem::path current_path() const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  RotatingFileSink(std::filesystem::path dir, std::string base, UniqueFd dir_fd)
      : dir_(std::move(dir)), base_(std::move(base)), dir_fd_(std::move(dir_fd)) {}
  std::string current_name() const;
  bool open_current(time_point started);
  void rotate_file(time_point started);
  void remove_old();

  std::filesystem::path dir_;
  std::string base_;
  UniqueFd dir_fd_;  // the directory, as the checked walk opened it
  int fd_ = -1;
  time_point started_;
};

}  // namespace vyx_common::log
