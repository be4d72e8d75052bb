#include "vyx_common/websocket_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>

#include "vyx_common/log.hpp"

namespace vyx_common {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {
constexpr std::string_view kTarget = "vyx_common::websocket";
}

// Shared with the handlers of the read and write in flight, which may finish
// after the stream is gone.
struct WsMessageStream::State {
  std::unique_ptr<WsConnection> connection;
  boost::beast::flat_buffer read_buffer;
  bool reading = false;
  std::optional<boost::system::error_code> read_result;
  bool read_text = false;
  // Cancelled when the read in flight finishes, which wakes its waiter.
  asio::steady_timer read_done;

  bool writing = false;
  std::optional<boost::system::error_code> write_result;
  Bytes write_payload;
  asio::steady_timer write_done;

  // After an error (or the close) every receive is the end of the stream.
  bool ended = false;

  explicit State(std::unique_ptr<WsConnection> c)
      : connection(std::move(c)),
        read_done(connection->executor(), asio::steady_timer::time_point::max()),
        write_done(connection->executor(), asio::steady_timer::time_point::max()) {}
};

namespace {

enum class Op { Read, Write };

// Waits until the read or write in flight has finished (true) or the
// deadline passes or the caller gives up (false). Only the completion
// signal is raced against the timer; the operation itself stays in flight.
asio::awaitable<bool> wait_finished(std::shared_ptr<WsMessageStream::State> state, Op op, Deadline deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto tok = asio::as_tuple(asio::use_awaitable);
  auto& done = op == Op::Read ? state->read_done : state->write_done;
  auto finished = [&] { return op == Op::Read ? state->read_result.has_value() : state->write_result.has_value(); };
  while (!finished()) {
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return false;
    if (!deadline) {
      co_await done.async_wait(tok);
    } else {
      asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
      co_await (done.async_wait(tok) || timer.async_wait(tok));
    }
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return finished();
  }
  co_return true;
}

}  // namespace

WsMessageStream::WsMessageStream(std::unique_ptr<WsConnection> connection, asio::ip::tcp::endpoint local_address,
                                 uint64_t send_timeout_ms)
    : state_(std::make_shared<State>(std::move(connection))),
      local_address_(local_address),
      send_timeout_ms_(send_timeout_ms) {}

// A read or write in flight holds the shared state, so the transport is
// closed here rather than when the state goes: that ends the operation.
WsMessageStream::~WsMessageStream() {
  if (state_) state_->connection->close_transport();
}

WsMessageStream& WsMessageStream::operator=(WsMessageStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->connection->close_transport();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
    local_address_ = other.local_address_;
    send_timeout_ms_ = other.send_timeout_ms_;
  }
  return *this;
}

void WsMessageStream::set_max_payload_length(size_t max_payload) {
  state_->connection->set_read_limit(std::min(max_payload, kWebSocketMessageLimit));
}

asio::awaitable<ReceiveResult> WsMessageStream::read_message(Deadline deadline) {
  auto state = state_;
  {
    if (state->ended) co_return ReceiveResult(std::nullopt);
    if (!state->reading && !state->read_result) {
      state->reading = true;
      state->read_done.expires_at(asio::steady_timer::time_point::max());
      state->connection->async_read(state->read_buffer, [state](boost::system::error_code ec, size_t) {
        state->reading = false;
        state->read_result = ec;
        state->read_text = !ec && state->connection->got_text();
        state->read_done.cancel();
      });
    }
    if (!co_await wait_finished(state, Op::Read, deadline)) co_return std::unexpected(deadline_elapsed());

    auto ec = *state->read_result;
    state->read_result.reset();
    if (ec == websocket::error::closed) {
      state->ended = true;
      co_return ReceiveResult(std::nullopt);
    }
    if (ec) {
      state->ended = true;
      std::string description = ec.message();
      LOG_ERROR(kTarget, "{}", description);
      co_return std::unexpected(IoError::other("WebSocket protocol error: " + description));
    }
    auto data = state->read_buffer.data();
    auto first = static_cast<const uint8_t*>(data.data());
    Bytes payload(first, first + data.size());
    state->read_buffer.consume(state->read_buffer.size());
    if (!state->read_text && key_) {
      if (auto opened = open_sealed_frame(*key_, payload); !opened)
        co_return std::unexpected(IoError::other(opened.error().message));
    }
    co_return ReceiveResult(std::move(payload));
  }
}

asio::awaitable<std::expected<void, IoError>> WsMessageStream::send_bytes(Bytes payload) {
  auto state = state_;
  if (key_) payload = seal_frame(*key_, payload);
  Deadline deadline;
  if (send_timeout_ms_ != 0) deadline = deadline_after_ms(send_timeout_ms_);

  // The client first writes out the message it still holds.
  if (state->writing && !co_await wait_finished(state, Op::Write, deadline))
    co_return std::unexpected(deadline_elapsed());
  if (state->write_result) {
    auto earlier = *state->write_result;
    state->write_result.reset();
    if (earlier) {
      LOG_DEBUG(kTarget, "websocket start_send error: {}", earlier.message());
      co_return std::unexpected(IoError::other(earlier.message()));
    }
  }

  state->write_payload = std::move(payload);
  state->writing = true;
  state->write_done.expires_at(asio::steady_timer::time_point::max());
  state->connection->async_write_binary(asio::buffer(state->write_payload), [state](boost::system::error_code ec, size_t) {
    state->writing = false;
    state->write_result = ec;
    state->write_done.cancel();
  });
  if (!co_await wait_finished(state, Op::Write, deadline))
    co_return std::unexpected(deadline_elapsed());
  auto ec = *state->write_result;
  state->write_result.reset();
  if (ec) {
    LOG_DEBUG(kTarget, "websocket start_send error: {}", ec.message());
    co_return std::unexpected(IoError::other(ec.message()));
  }
  co_return std::expected<void, IoError>{};
}

}  // namespace vyx_common
