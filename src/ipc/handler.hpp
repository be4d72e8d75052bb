// The one place where a received IPC message takes effect. It answers
// requests on the connection the message came on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <source_location>

#include "ipc/connection.hpp"

namespace corvane {

// The connection is the one replies go out on; it must outlive the awaitable.
asio::awaitable<void> handle(Data message, IpcConnection& conn);

// Sends a reply; a failure is only noted (debug line with the call site).
// The reply is written into the frame before this returns.
asio::awaitable<void> send_reply(IpcConnection& conn, const Data& reply,
                                 std::source_location where = std::source_location::current());

}  // namespace corvane
