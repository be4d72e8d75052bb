// The client side of the local IPC channels.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "ipc/connection.hpp"

namespace corvane::ipc {

namespace asio = boost::asio;

// Connects to the socket of a channel postfix of the effective user.
asio::awaitable<std::expected<IpcConnection, vyx_common::IoError>> connect_ipc_endpoint(std::string postfix,
                                                                                        uint64_t timeout_ms);

// Asks the user's main process for its proxy settings and "allow-websocket"
// value and adopts them; falls back to the local settings on any failure or
// when the answering server is not one we trust.
asio::awaitable<messages::data::SocksWsPayload> request_socks_ws();

// The per-user socket's server may be trusted: its directory is ours and not
// writable by others, and the server runs as us or as root.
bool trusted_user_channel_server(const std::string& socket_dir, int connected_fd);

}  // namespace corvane::ipc
