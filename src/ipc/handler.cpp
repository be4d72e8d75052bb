#include "ipc/handler.hpp"

#include "ipc/option_snapshot.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"

namespace corvane {

namespace {

constexpr const char* kTarget = "libcorvane::ipc";

// Replies are built as named values before they are awaited: GCC 12 destroys
// some temporaries of a co_await full-expression twice (a boxed payload then
// is freed twice). Coroutines take their values by value, so an awaitable
// stored before it is awaited holds nothing that can dangle.

using ConfigRecord = data::SyncConfigPayload::first_type;
using Config2Record = data::SyncConfigPayload::second_type;

Box<data::SyncConfigPayload> box_config_pair(ConfigRecord config, Config2Record config2) {
  return Box<data::SyncConfigPayload>(data::SyncConfigPayload(std::move(config), std::move(config2)));
}

asio::awaitable<void> handle_sync_config(data::SyncConfig message, IpcConnection& conn) {
  if (!message.value) {
    // Each copy under its own record's read lock, one after the other.
    auto config = vyx_common::config_snapshot();
    auto config2 = vyx_common::config2_snapshot();
    const Data reply(data::SyncConfig{box_config_pair(std::move(config), std::move(config2))});
    co_await send_reply(conn, reply);
    co_return;
  }
  auto& pair = *message.value;
  // Taken before anything is stored; its release after the reply compares.
  OptionSnapshotGuard snapshot;
  vyx_common::replace_config(std::move(pair.first));
  vyx_common::replace_config2(std::move(pair.second));
  const Data ack(data::SyncConfig{});
  co_await send_reply(conn, ack);
}

}  // namespace

namespace {

asio::awaitable<void> note_send_failure(asio::awaitable<std::expected<void, IoError>> sending,
                                        std::source_location where) {
  auto sent = co_await std::move(sending);
  if (!sent && vyx_common::log::target(kTarget).should_log(spdlog::level::debug))
    LOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", sent.error().text(), kTarget, where.file_name(), where.line(), where.column());
}

}  // namespace

// Not a coroutine: the reply is used up here, before the awaitable exists.
asio::awaitable<void> send_reply(IpcConnection& conn, const Data& reply, std::source_location where) {
  return note_send_failure(conn.send(reply), where);
}

namespace {

// One branch per variant; those without an overload are released without
// reply or log line.
struct Dispatch {
  IpcConnection& conn;
  asio::awaitable<void> operator()(data::SyncConfig& m) { return handle_sync_config(std::move(m), conn); }
  template <class Other>
  asio::awaitable<void> operator()(Other&) {
    co_return;
  }
};

}  // namespace

asio::awaitable<void> handle(Data message, IpcConnection& conn) {
  co_await std::visit(Dispatch{conn}, message);
}

}  // namespace corvane
