/*
 * Opens client connections to the local channels and fetches the proxy settings from the main
 * process. A fetch connects, checks the socket's directory and the server's uid, and only then
 * sends the request. An answer is stored in the local config before it is returned; a failure at
 * any step yields the values already held there.
 */
#include "ipc/client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "ipc/auth/auth.hpp"
#include "ipc/fs/fs.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/paths.hpp"

namespace corvane::ipc {

using auth::peer_uid;
using vyx_common::IoError;
using fs::parent_of_path;
using messages::Data;
namespace data = messages::data;

namespace {
// The user's main process answers the proxy-settings request on the same
// machine well within this; after it the local settings are used.
constexpr uint64_t kSocksWsTimeoutMs = 1000;
}

asio::awaitable<std::expected<IpcConnection, IoError>> connect_ipc_endpoint(std::string postfix, uint64_t timeout_ms) {
  co_return co_await connect_with_timeout(vyx_common::ipc_socket_path(postfix), timeout_ms);
}

bool trusted_user_channel_server(const std::string& socket_dir, int connected_fd) {
  const uid_t euid = ::geteuid();
  struct stat st {};
  // lstat does not follow a link, so a symlink standing at the directory's path fails the S_ISDIR
  // test.
  if (::lstat(socket_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Mode 0711 passes, since others may only traverse; 0770 fails on the group write bit.
  if (st.st_uid != euid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  auto server = peer_uid(connected_fd);
  return server && (*server == euid || *server == 0);
}

namespace {

// The answer of a trusted server, or nullopt.
asio::awaitable<std::optional<data::SocksWsPayload>> ask_socks_ws(std::string path) {
  auto conn = co_await connect_with_timeout(path, kSocksWsTimeoutMs);
  if (!conn) co_return std::nullopt;
  if (!trusted_user_channel_server(parent_of_path(path).value_or(""), conn->native_handle())) co_return std::nullopt;
  const Data request(data::SocksWs{});
  auto sent = co_await conn->send(request);
  if (!sent) co_return std::nullopt;
  // The limit starts anew here: connecting and waiting for the reply may each take up to 1000 ms.
  auto reply = co_await conn->next_timeout(kSocksWsTimeoutMs);
  // The outer test catches a timeout or closed connection, the inner one a frame that held no
  // valid message.
  if (!reply || !*reply) co_return std::nullopt;
  auto* answer = std::get_if<data::SocksWs>(&**reply);
  // Request and reply share one type; without a value it is no answer.
  if (!answer || !answer->value) co_return std::nullopt;
  co_return std::move(*answer->value);
}

}  // namespace

asio::awaitable<data::SocksWsPayload> request_socks_ws() {
  const std::string path = vyx_common::ipc_socket_path("");
  if (auto answer = co_await ask_socks_ws(path)) {
    vyx_common::config2_set_socks(answer->first);
    vyx_common::config2_set_option(vyx_common::kAllowWebsocket, answer->second);
    co_return std::move(*answer);
  }
  co_return data::SocksWsPayload{vyx_common::config2_socks(), vyx_common::config2_option(vyx_common::kAllowWebsocket)};
}

}  // namespace corvane::ipc
