// The one place where a received IPC message takes effect. It answers
// requests on the connection the message came on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>

#include "ipc/connection.hpp"

namespace corvane::ipc {

namespace asio = boost::asio;

// The connection is the one replies go out on; it must outlive the awaitable.
asio::awaitable<void> handle(messages::Data message, IpcConnection& conn);

// Sends a reply; a failure is only noted (debug line with the call site).
// The reply is written into the frame before this returns.
asio::awaitable<void> send_reply(IpcConnection& conn, const messages::Data& reply,
                                 std::source_location where = std::source_location::current());

// Lower-case hex of the key, a blank before every fourth digit after the
// first ("abcd ef01 ..."); empty for an empty key.
std::string format_fingerprint(std::span<const uint8_t> key);
// The greatest latency of the rendezvous-server test; 0 without one.
int64_t online_state();
// The local option, where an unset hole-punching switch reads as "N" unless
// the rendezvous server is the built-in public one.
std::string get_punch_option(std::string key);
// The application name is not the built-in "Corvane".
bool is_custom_application_name();

}  // namespace corvane::ipc
