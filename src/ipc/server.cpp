#include "ipc/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/optional_fmt.hpp"
#include "common/rate_limit.hpp"
#include "ipc/auth/auth.hpp"
#include "ipc/client.hpp"
#include "ipc/fs/fs.hpp"
#include "ipc/handler.hpp"
#include "ipc/sync_reply.hpp"
#include "standin/asio_main_queue.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"

namespace corvane::ipc {

using auth::authorize_peer;
using auth::peer_uid;
using vyx_common::ErrorKind;
using vyx_common::IoError;
using common::LogRateLimiter;
using common::optional_text;
using common::suppressed_suffix;
using vyx_common::UniqueFd;
using fs::clear_entry_by_fd;
using fs::ensure_socket_file_mode;
using fs::parent_of_path;
using fs::read_pid_file_hint;
using fs::remove_moved_entries_in_background;
using fs::same_process_name;
using fs::ScopedUmask;
using fs::scrub_ipc_parent_dir;
using fs::secure_ipc_parent_dir;
using fs::write_pid_file;
using messages::Data;
using vyx_common::is_protected_postfix;
using vyx_common::kServicePostfix;
using vyx_common::wait_ready;
namespace data = messages::data;

namespace {

constexpr const char* kTarget = "libcorvane::ipc";
constexpr const char* kFsTarget = "libcorvane::ipc::ipc_fs";
// The listen backlog every channel of the product uses. A peer's connect to
// a full backlog fails at once (EAGAIN) rather than waits, so it leaves room
// for all the per-user processes connecting at the same moment.
constexpr int kBacklog = 1024;
// The probe for a live server waits this long to connect and, on the service
// channel, this long again for the SyncConfig answer: a live server on the
// same machine answers well within it, and one that does not counts as dead.
constexpr uint64_t kProbeTimeoutMs = 1000;

bool is_resource_shortage(const IoError& e) {
  return e.is_os() && (e.os_code == EMFILE || e.os_code == ENFILE || e.os_code == ENOBUFS || e.os_code == ENOMEM);
}

LogRateLimiter& accept_error_limiter() {
  static auto* limiter = new LogRateLimiter(common::kLogRateWindow);
  return *limiter;
}

LogRateLimiter& non_sync_log_limiter() {
  static auto* limiter = new LogRateLimiter(common::kLogRateWindow);
  return *limiter;
}

// Socket, bind, listen and registration with the runtime. The socket file
// gets `mode` as bind creates it; a failure after the bind removes that file
// (the entry of the directory open as `dirfd`), so a start that fails leaves
// nothing behind at the path.
std::expected<IpcListener, IoError> bind_listener(asio::any_io_executor ex, const std::string& path, mode_t mode,
                                                  int dirfd, const std::string& entry) {
  auto addr = make_unix_address(path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(IoError::os_last());
  int bound;
  {
    ScopedUmask mask(~mode & 0777);
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len);
  }
  if (bound != 0) return std::unexpected(IoError::os_last());
  auto listener = ::listen(fd.get(), kBacklog) != 0
                      ? std::expected<IpcListener, IoError>(std::unexpect, IoError::os_last())
                      : IpcListener::open(std::move(ex), std::move(fd), path);
  if (!listener) ::unlinkat(dirfd, entry.c_str(), 0);
  return listener;
}

}  // namespace

std::string data_kind_text(const Data& message) { return fmt::format("Discriminant({})", message.index()); }

IpcListener::IpcListener(asio::posix::stream_descriptor socket, std::string path)
    : socket_(std::move(socket)), path_(std::move(path)) {}

std::expected<IpcListener, IoError> IpcListener::open(asio::any_io_executor ex, UniqueFd fd, std::string path) {
  auto socket = register_descriptor(std::move(ex), std::move(fd));
  if (!socket) return std::unexpected(std::move(socket.error()));
  return IpcListener(std::move(*socket), std::move(path));
}

asio::awaitable<std::expected<UniqueFd, IoError>> IpcListener::accept() {
  for (;;) {
    int fd = ::accept4(socket_.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) co_return UniqueFd(fd);
    int e = errno;
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN && e != EWOULDBLOCK) co_return std::unexpected(IoError::os(e));
    auto ready = co_await wait_ready(socket_, asio::posix::descriptor_base::wait_read, std::nullopt);
    if (!ready) co_return std::unexpected(ready.error());
  }
}

asio::awaitable<bool> probe_existing_server(std::string postfix) {
  auto conn = co_await connect_ipc_endpoint(postfix, kProbeTimeoutMs);
  if (!conn) co_return false;
  // Only a server of the service's own user is one: another user's listener
  // at the path is a squatter, and stale.
  auto server_uid = peer_uid(conn->native_handle());
  if (!server_uid || *server_uid != ::geteuid()) co_return false;
  if (postfix != kServicePostfix) co_return true;
  const Data request(data::SyncConfig{});
  if (!co_await conn->send(request)) co_return false;
  auto reply = co_await conn->next_timeout(kProbeTimeoutMs);
  if (!reply || !*reply) co_return false;
  auto* sync = std::get_if<data::SyncConfig>(&**reply);
  co_return sync && sync->value.has_value();
}

asio::awaitable<std::expected<IpcListener, IoError>> new_listener(std::string postfix) {
  const std::string path = vyx_common::ipc_socket_path(postfix);
  auto parent = parent_of_path(path);
  if (!parent) co_return std::unexpected(IoError::other("invalid ipc path: " + path));
  const std::string& dir = *parent;
  if (path.find('\0') != std::string::npos)
    co_return std::unexpected(IoError::custom(ErrorKind::InvalidInput, "file name contained an unexpected NUL byte"));

  auto secured = secure_ipc_parent_dir(dir, postfix);
  if (!secured) co_return std::unexpected(secured.error());
  const int dirfd = secured->fd.get();
  const bool corrected = secured->corrected;

  const std::string pid_path = path + ".pid";
  const std::string socket_entry = "ipc" + postfix;
  const std::string pid_entry = socket_entry + ".pid";
  const mode_t socket_mode = is_protected_postfix(postfix) ? 0666 : 0600;

  // In a directory someone else controlled, a server found there is not ours.
  bool live = false;
  if (!corrected) {
    if (auto hint = read_pid_file_hint(dirfd, pid_entry)) {
      if (same_process_name(static_cast<pid_t>(*hint), ::getpid())) live = co_await probe_existing_server(postfix);
    }
    if (!live) live = co_await probe_existing_server(postfix);
  }
  // What is in the way goes at once, whatever its size: a directory is only
  // moved aside here and removed once the server runs.
  if (!live) {
    if (auto removed = clear_entry_by_fd(*secured, dirfd, dir, socket_entry); !removed)
      LOG_DEBUG(kFsTarget, "Failed to remove stale ipc socket via secure parent fd: postfix={}, err={}", postfix,
                removed.error().text());
    if (corrected) {
      auto scrubbed = scrub_ipc_parent_dir(*secured, dir, socket_entry, pid_entry);
      if (!scrubbed) co_return std::unexpected(scrubbed.error());
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto listener = bind_listener(ex, path, socket_mode, dirfd, socket_entry);
  if (!listener) {
    LOG_ERROR(kTarget, "Failed to start ipc{} server at path {}: {}", postfix, path, listener.error().text());
    co_return std::unexpected(listener.error());
  }
  if (postfix == kServicePostfix)
    LOG_INFO(kTarget, "Started protected ipc service server: postfix={}", postfix);
  else
    LOG_INFO(kTarget, "Started ipc{} server at path: {}", postfix, path);

  auto mode = ensure_socket_file_mode(dirfd, socket_entry, socket_mode);
  if (!mode) {
    LOG_ERROR(kTarget, "Failed to set permissions on ipc{} socket at path {}: {}", postfix, path, mode.error().text());
    ::unlinkat(dirfd, socket_entry.c_str(), 0);
    co_return std::unexpected(mode.error());
  }
  if (auto written = write_pid_file(dirfd, pid_entry, pid_path); !written)
    LOG_WARN(kFsTarget, "Failed to write pid file for postfix '{}', path='{}', err={}", postfix, pid_path,
             written.error().text());
  // This start's moved entries and any an earlier start left.
  remove_moved_entries_in_background(dirfd, dir);
  co_return listener;
}

asio::awaitable<void> serve_connection(IpcConnection conn, std::string postfix) {
  const bool service_channel = postfix == kServicePostfix;
  for (;;) {
    auto next = co_await conn.next();
    if (!next) {
      LOG_TRACE(kTarget, "ipc '{}' connection closed: {}", postfix, next.error().text());
      co_return;
    }
    if (!*next) {
      if (service_channel) co_return;
      continue;
    }
    Data message = std::move(**next);
    if (!service_channel || std::holds_alternative<data::SyncConfig>(message)) {
      auto handling = handle(std::move(message), conn);
      co_await std::move(handling);
      continue;
    }
    if (auto n = non_sync_log_limiter().admit(); n && vyx_common::log::target(kTarget).should_log(spdlog::level::warn)) {
      LOG_WARN(kTarget,
               "Rejected non-sync data on protected _service IPC channel: postfix={}, data_kind={}, peer_uid={}{}",
               postfix, data_kind_text(message), optional_text(peer_uid(conn.native_handle())), suppressed_suffix(*n));
    }
    co_return;
  }
}

asio::awaitable<IoError> serve_ipc(std::string postfix) {
  auto listener = co_await new_listener(postfix);
  if (!listener) co_return listener.error();
  auto ex = co_await asio::this_coro::executor;
  const bool protect = is_protected_postfix(postfix);
  // Made once, up front: setting up the runtime's first timer only once
  // descriptors had run out brought the whole service down.
  asio::steady_timer pause(ex);
  for (;;) {
    auto fd = co_await listener->accept();
    // A connection the runtime cannot register fails like the accept itself:
    // it is closed, and the server goes on.
    auto conn = fd ? IpcConnection::open(ex, std::move(*fd))
                   : std::expected<IpcConnection, IoError>(std::unexpect, std::move(fd.error()));
    if (!conn) {
      if (auto n = accept_error_limiter().admit())
        LOG_ERROR(kTarget, "Couldn't get client: {}{}", conn.error().debug(), suppressed_suffix(*n));
      if (is_resource_shortage(conn.error())) {
        // Out of descriptors or memory: pause instead of spinning the only thread.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      } else {
        // A failed accept returns without suspending; without this turn a
        // persistent error would keep every connection task from running.
        co_await asio::post(ex, asio::use_awaitable);
      }
      continue;
    }
    if (!protect || authorize_peer(conn->native_handle(), postfix, vyx_common::app_name()))
      asio::co_spawn(ex, serve_connection(std::move(*conn), postfix), asio::detached);
    // While connections keep coming, accept never waits: without this turn
    // what the open connections have queued (a read that found the end of
    // its stream, say) would wait behind every new one, and closed
    // connections would pile up.
    co_await asio::post(ex, asio::use_awaitable);
  }
}

IoError start_ipc_server(const std::string& postfix) {
  std::unique_ptr<asio::io_context> ctx;
  try {
    ctx = std::make_unique<asio::io_context>(1);
    // Asio makes the event queue (epoll, its wake-up and timer descriptors)
    // on first use, where a failure would surface as some later operation's
    // error; the first timer makes it now, while the runtime is built.
    asio::steady_timer first_use(*ctx);
    // A read of the runtime's that finds the end of a stream reports an
    // error of a category that sanitizer builds check on its first use with
    // a descriptor of their own: used once here, a first end of stream while
    // descriptors have run out is not taken for a fault.
    (void)boost::system::error_code(asio::error::eof).failed();
  } catch (const boost::system::system_error& e) {
    const IoError err = e.code().category() == boost::system::system_category() ? IoError::os(e.code().value())
                                                                                 : IoError::other(e.what());
    std::fprintf(stderr, "Failed building the Runtime: %s\n", err.debug().c_str());
    std::abort();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", IoError::other(e.what()).debug().c_str());
    std::abort();
  }
  // What a first request would otherwise do on this thread is done before
  // the listener exists: both records taken into use (on a fresh home the
  // id is generated and the file written, with its fsyncs) and the records'
  // reply encoded. A second instance whose live-server probe is the first
  // request then gets its answer within the probe's limit, however slow the
  // disk, and never takes over from a server that is alive.
  vyx_common::init_global_records();
  (void)current_sync_reply();
  std::optional<IoError> result;
  asio::co_spawn(*ctx, serve_ipc(postfix), [&](std::exception_ptr ex, IoError err) {
    result = ex ? IoError::other("ipc server ended unexpectedly") : std::move(err);
    ctx->stop();
  });
  // Privacy mode and the release of held keys work on the main queue, which
  // is this runtime while the server runs.
  standin::bind_main_queue(*ctx);
  ctx->run();
  standin::unbind_main_queue();
  return result.value_or(IoError::other("ipc server ended unexpectedly"));
}

}  // namespace corvane::ipc
