// The IPC server of one channel: the listener with its socket directory and
// pid file, the accept loop with the peer checks of protected channels, and
// one task per admitted connection on the same single-threaded runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <expected>
#include <string>
#include <string_view>

#include "ipc/connection.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

namespace corvane::ipc {

namespace asio = boost::asio;

// A listening Unix-domain socket registered with the runtime. Releasing it
// closes the socket; the socket file stays.
class IpcListener {
 public:
  // Registers a listening socket with the runtime; when that fails the
  // error, and the socket is closed.
  static std::expected<IpcListener, vyx_common::IoError> open(asio::any_io_executor ex, vyx_common::UniqueFd fd,
                                                              std::string path);
  const std::string& path() const { return path_; }
  int native_handle() { return socket_.native_handle(); }
  // The next connection, non-blocking and close-on-exec.
  asio::awaitable<std::expected<vyx_common::UniqueFd, vyx_common::IoError>> accept();

 private:
  IpcListener(asio::posix::stream_descriptor socket, std::string path);
  asio::posix::stream_descriptor socket_;
  std::string path_;
};

asio::awaitable<std::expected<IpcListener, vyx_common::IoError>> new_listener(std::string postfix);
// True when a live server answers on the postfix's socket.
asio::awaitable<bool> probe_existing_server(std::string postfix);

// Completes only when the listener cannot be set up.
asio::awaitable<vyx_common::IoError> serve_ipc(std::string postfix);
asio::awaitable<void> serve_connection(IpcConnection conn, std::string postfix);

// Runs serve_ipc on a single-threaded runtime on the calling thread until it
// ends; returns its error.
vyx_common::IoError start_ipc_server(const std::string& postfix);

// "Discriminant(N)": how a message's kind appears in log lines.
std::string data_kind_text(const messages::Data& message);

}  // namespace corvane::ipc
