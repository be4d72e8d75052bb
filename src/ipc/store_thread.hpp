// The settings writer: file writes of hand-overs run on one thread of their
// own, so the service's thread keeps serving other connections from memory
// while the disk (two fsyncs per record) is busy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

namespace corvane::ipc {

namespace asio = boost::asio;

// Runs `job` on the writer thread and resumes the caller on its own executor
// once the job has returned. Jobs run one at a time in the order they were
// given, so stores are written in the order they were taken. The caller's
// runtime keeps running while a job is pending (the wait counts as work).
asio::awaitable<void> run_on_store_thread(std::move_only_function<void()> job);

}  // namespace corvane::ipc
