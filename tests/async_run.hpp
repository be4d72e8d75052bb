// Runs one coroutine to completion on a test's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

namespace corvane::test {

template <class T>
T run_sync(boost::asio::io_context& ctx, boost::asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void run_sync(boost::asio::io_context& ctx, boost::asio::awaitable<void> op) {
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e) { failure = e; });
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::test
