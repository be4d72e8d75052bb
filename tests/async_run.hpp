// Runs one coroutine to completion on a test's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace corvane::test {

inline void run_sync(boost::asio::io_context& ctx, boost::asio::awaitable<void> op) {
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) { failure = e; });
  // A context that ran out of work earlier is stopped, and run() would return at once without
  // this.
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

template <class T>
T run_sync(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  // The coroutine refers to the lambda's captures, so the lambda is a named local that outlives
  // the run. A failure is rethrown before out is read.
  auto wrapper = [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); };
  run_sync(ctx, wrapper());
  return std::move(*out);
}

}  // namespace corvane::test
