// Time limits of asynchronous I/O: a deadline from a time-out in
// milliseconds, the "deadline has elapsed" error every bounded step reports,
// and a readiness wait bounded by a deadline.
//
// Bounded steps pass their deadline down to the readiness wait instead of
// racing an operation that moves data against a timer: a readiness wait that
// loses the race has consumed nothing.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "vyx_common/io_error.hpp"

namespace vyx_common {

// No value: no limit.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// What a deadline that would overflow the clock is replaced by: 946080000
// seconds (30 years) from now.
inline constexpr std::chrono::seconds kDeadlineCap{946080000};

// "deadline has elapsed", kind TimedOut.
IoError deadline_elapsed();
bool is_deadline_elapsed(const IoError& e);

// Now plus `ms`; 30 years from now when that would overflow the clock.
std::chrono::steady_clock::time_point deadline_after_ms(uint64_t ms);

// Suspends until `handle` (a socket or descriptor) is ready for `what`.
// Returns deadline_elapsed() when the deadline passes first (at once when it
// has already passed), or the wait's own error.
template <class Waitable, class WaitType>
boost::asio::awaitable<std::expected<void, IoError>> wait_ready(Waitable& handle, WaitType what, Deadline deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
  if (!deadline) {
    auto [ec] = co_await handle.async_wait(what, tok);
    if (ec) co_return std::unexpected(IoError::os(ec.value()));
    co_return std::expected<void, IoError>{};
  }
  if (std::chrono::steady_clock::now() >= *deadline) co_return std::unexpected(deadline_elapsed());
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, *deadline);
  auto result = co_await (handle.async_wait(what, tok) || timer.async_wait(tok));
  if (result.index() == 1) co_return std::unexpected(deadline_elapsed());
  auto [ec] = std::get<0>(result);
  if (ec) co_return std::unexpected(IoError::os(ec.value()));
  co_return std::expected<void, IoError>{};
}

}  // namespace vyx_common
