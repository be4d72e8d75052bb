// Unix-domain socket plumbing under the single-threaded runtime: addresses,
// readiness waits with an optional deadline, and a connect with a deadline.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <string>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "vyx_common/deadline.hpp"

namespace corvane::ipc {

namespace asio = boost::asio;
using vyx_common::Deadline;
using vyx_common::deadline_after_ms;
using vyx_common::deadline_elapsed;
using vyx_common::is_deadline_elapsed;
using vyx_common::wait_ready;

struct UnixAddress {
  sockaddr_un addr{};
  socklen_t len = 0;
};
// Socket paths are limited to 104 bytes including the terminator.
std::expected<UnixAddress, common::IoError> make_unix_address(const std::string& path);

// The descriptor registered with the runtime for readiness waits. The
// registration can fail (the kernel's event queue is full or out of
// memory): then the error, and the descriptor is closed.
std::expected<asio::posix::stream_descriptor, common::IoError> register_descriptor(asio::any_io_executor ex,
                                                                                   common::UniqueFd fd);

// Non-blocking connect: EINPROGRESS waits for writability and reads SO_ERROR;
// EAGAIN (a full backlog) is an error like any other.
asio::awaitable<std::expected<common::UniqueFd, common::IoError>> connect_unix(std::string path, Deadline deadline);

}  // namespace corvane::ipc
