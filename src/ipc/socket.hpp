// Unix-domain socket plumbing under the single-threaded runtime: addresses,
// descriptor registration, and a connect with a deadline.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "vyx_common/deadline.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/unique_fd.hpp"

namespace corvane::ipc {

namespace asio = boost::asio;

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};
// Socket paths are limited to 104 bytes including the terminator.
std::expected<UnixAddress, vyx_common::IoError> make_unix_address(const std::string& path);

// The descriptor registered with the runtime for readiness waits. The
// registration can fail (the kernel's event queue is full or out of
// memory): then the error, and the descriptor is closed.
std::expected<asio::posix::stream_descriptor, vyx_common::IoError> register_descriptor(asio::any_io_executor ex,
                                                                                       vyx_common::UniqueFd fd);

// Non-blocking connect: EINPROGRESS waits for writability and reads SO_ERROR;
// EAGAIN (a full backlog) is an error like any other.
asio::awaitable<std::expected<vyx_common::UniqueFd, vyx_common::IoError>> connect_unix(std::string path,
                                                                                       vyx_common::Deadline deadline);

}  // namespace corvane::ipc
