#include "ipc/handler.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "common/process_role.hpp"
#include "dava_http/sync/sync.hpp"
#include "ipc/fs/own_socket.hpp"
#include "ipc/option_snapshot.hpp"
#include "ipc/probe_guard.hpp"
#include "ipc/store_thread.hpp"
#include "ipc/sync_reply.hpp"
#include "platform/macos/app.hpp"
#include "platform/macos/service.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/connection/connection.hpp"
#include "server/network_hooks.hpp"
#include "server/process_hooks.hpp"
#include "vidra/common/hwcodec.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/local_config.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/permanent_password.hpp"
#include "vyx_common/rendezvous_server.hpp"
#include "vyx_common/secret.hpp"
#include "vyx_common/temporary_password.hpp"
#include "vyx_common/trusted_devices.hpp"
#include "vyx_common/utf8.hpp"

namespace corvane::ipc {

using vyx_common::IoError;
using common::is_main_process;
using common::is_server_process;
using dava_http::sync::read_sync_module_flag;
using fs::remove_own_ipc_socket;
using messages::Box;
using messages::Data;
using messages::PrivacyModeState;
using platform::macos::get_active_username;
using platform::macos::relaunch_application;
using rendezvous_mediator::mediator_deploy_flag;
using rendezvous_mediator::restart_rendezvous_mediator;
using server::audio_service::get_voice_call_input_device;
using server::audio_service::set_voice_call_input_device;
using server::call_exit_process;
using server::call_fix_key_down_timeout_at_exit;
using server::call_switch_privacy_mode_impl;
using server::call_terminate_app;
using server::call_turn_off_privacy_mode;
using server::connection::click_time;
using server::connection::mouse_move_time;
using server::connection::new_uuid_v4;
using server::connection::parse_uuid;
using server::connection::remote_modify_permission;
using server::connection::store_switch_sides_uuid;
using server::connection::take_switch_sides_uuid;
using server::connection::uuid_text;
using server::connection::video_connection_count;
using server::spawn_test_rendezvous_thread;
namespace data = messages::data;

namespace {

constexpr const char* kTarget = "libcorvane::ipc";

// Replies are built as named values before they are awaited: GCC 12 destroys
// some temporaries of a co_await full-expression twice (a boxed payload then
// is freed twice). Coroutines take their values by value, so an awaitable
// stored before it is awaited holds nothing that can dangle; the connection
// replies go out on is the one object they refer to.

// A reply that could not be sent is only noted, with the call site.
void note_unsent(const IoError& e, std::source_location where) {
  if (vyx_common::log::target(kTarget).should_log(spdlog::level::debug))
    LOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", e.text(), kTarget, where.file_name(), where.line(), where.column());
}

using ConfigRecord = data::SyncConfigPayload::first_type;
using Config2Record = data::SyncConfigPayload::second_type;

Box<data::SyncConfigPayload> box_config_pair(ConfigRecord config, Config2Record config2) {
  return Box<data::SyncConfigPayload>(data::SyncConfigPayload(std::move(config), std::move(config2)));
}

// A read: the kept reply frame as it is.
asio::awaitable<void> send_sync_reply_frame(std::shared_ptr<const SyncReplyFrame> reply, IpcConnection& conn) {
  const vyx_common::Bytes* bytes = &reply->bytes();
  const std::shared_ptr<const vyx_common::Bytes> frame(std::move(reply), bytes);
  auto sent = co_await conn.send_encoded(frame);
  if (!sent) note_unsent(sent.error(), std::source_location::current());
}

// A read whose records are too large for one frame: the ordinary send
// reports it.
asio::awaitable<void> send_sync_records(IpcConnection& conn) {
  auto config = vyx_common::config_snapshot();
  auto config2 = vyx_common::config2_snapshot();
  const Data records(data::SyncConfig{box_config_pair(std::move(config), std::move(config2))});
  co_await send_reply(conn, records);
}

asio::awaitable<void> take_sync_hand_over(Box<data::SyncConfigPayload> records, IpcConnection& conn) {
  auto& pair = *records;
  // A pair whose files the next start could not read is refused whole before
  // anything is installed (logged by the check): the records in force stay,
  // and there is no acknowledgement for what was not adopted.
  if (!vyx_common::config_fits_file(pair.first) || !vyx_common::config2_fits_file(pair.second)) co_return;
  // Taken before anything is stored; its release after the reply compares.
  OptionSnapshotGuard snapshot;
  // In memory at once, so other connections read the new records while the
  // files are written on the writer thread; acknowledged once both are.
  // Checked once, above.
  auto config = vyx_common::install_config(std::move(pair.first), vyx_common::FitsFileChecked{});
  auto config2 = vyx_common::install_config2(std::move(pair.second), vyx_common::FitsFileChecked{});
  if (config || config2) {
    std::move_only_function<void()> store = [config = std::move(config), config2 = std::move(config2)] {
      // The reply with the new records is encoded here first, so the next
      // read mostly finds it ready instead of encoding it on the service's
      // thread.
      try {
        (void)current_sync_reply();
      } catch (...) {
        // Only a head start: the next read encodes it then.
      }
      if (config) vyx_common::store_config_state(*config);
      if (config2) vyx_common::store_config2_state(*config2);
    };
    co_await run_on_store_thread(std::move(store));
  }
  const Data ack(data::SyncConfig{});
  co_await send_reply(conn, ack);
}

// Not a coroutine: a read is answered by one coroutine, the one that sends.
asio::awaitable<void> handle_sync_config(data::SyncConfig message, IpcConnection& conn) {
  if (message.value) return take_sync_hand_over(std::move(message.value), conn);
  auto reply = current_sync_reply();
  if (!reply) return send_sync_records(conn);
  return send_sync_reply_frame(std::move(reply), conn);
}

// --- settings, identity and passwords ---

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

std::string yes_no(bool b) { return b ? "Y" : "N"; }

std::optional<std::string> read_named_setting(const std::string& name) {
  using namespace vyx_common;
  if (name == "id") return config_id();
  if (name == "salt") return config_salt();
  if (name == "hide_cm") {
    if (!read_sync_module_flag() && !is_custom_application_name()) return std::nullopt;
    return allow_hide_connection_window() ? "true" : "false";
  }
  if (name == "unlock-pin") return config2_unlock_pin();
  if (name == "fingerprint") {
    if (!config_key_confirmed()) return std::nullopt;
    return format_fingerprint(config_key_pair().public_key);
  }
  if (name == "trusted-devices") return trusted_devices_json();
  if (name == "voice-call-input") return get_voice_call_input_device();
  if (name == "rendezvous_server") return rendezvous_server_address() + "," + join(rendezvous_server_list(), ",");
  if (name == "temporary-password") return temporary_password();
  if (name == "rendezvous_servers") return join(rendezvous_server_list(), ",");
  if (name == "permanent-password-set") return yes_no(permanent_password_is_set());
  if (name == "permanent-password-is-preset") return yes_no(permanent_password_is_preset());
  if (name == "permanent-password-storage-and-salt") {
    auto [storage, salt] = permanent_password_storage_and_salt();
    return storage + "\n" + salt;
  }
  return std::nullopt;
}

// True when the name is one that changes something (its " updated" line is
// then logged).
bool change_named_setting(const std::string& name, std::string value) {
  using namespace vyx_common;
  if (name == "id") {
    config_set_key_confirmed(false);
    config_set_id(std::move(value));
  } else if (name == "salt") {
    config_set_salt(std::move(value));
  } else if (name == "unlock-pin") {
    config2_set_unlock_pin(std::move(value));
  } else if (name == "voice-call-input") {
    set_voice_call_input_device(std::move(value), true);
  } else if (name == "temporary-password") {
    refresh_temporary_password();
  } else {
    return false;
  }
  return true;
}

asio::awaitable<void> handle_config(data::ConfigMessage message, IpcConnection& conn) {
  auto& [name, value] = message.value;
  if (!value) {
    const Data reply(data::ConfigMessage{{name, read_named_setting(name)}});
    co_await send_reply(conn, reply);
    co_return;
  }
  if (name == "permanent-password") {
    bool in_effect = false;
    if (vyx_common::permanent_password_change_disabled()) {
      LOG_WARN(kTarget, "Changing permanent password is disabled");
    } else {
      in_effect = vyx_common::set_permanent_password(*value);
      if (in_effect) LOG_INFO(kTarget, "{} updated", name);
    }
    // Only its salted digest is kept.
    vyx_common::wipe_secret(*value);
    const Data reply(data::ConfigMessage{{name, yes_no(in_effect)}});
    co_await send_reply(conn, reply);
    co_return;
  }
  if (change_named_setting(name, std::move(*value))) LOG_INFO(kTarget, "{} updated", name);
}

asio::awaitable<void> handle_options(data::Options message, IpcConnection& conn) {
  if (!message.value) {
    const Data reply(data::Options{vyx_common::config2_options()});
    co_await send_reply(conn, reply);
    co_return;
  }
  // Released in reverse order: the probes' check, then the snapshot's.
  OptionSnapshotGuard snapshot;
  ProbeGuard probes;
  auto& map = *message.value;
  std::optional<std::string> impl_key;
  if (auto key = map.find("privacy-mode-impl-key"); key != map.end()) impl_key = key->second;
  // A set too large to be read back is not taken, so it is not acknowledged
  // and switches nothing: the implementation is switched only once it is.
  if (!vyx_common::config2_set_options(std::move(map))) co_return;
  if (impl_key) call_switch_privacy_mode_impl(std::move(*impl_key));
  const Data ack(data::Options{});
  co_await send_reply(conn, ack);
}

asio::awaitable<void> handle_socks(data::Socks message, IpcConnection& conn) {
  if (!message.value) {
    const Data reply(data::Socks{vyx_common::config2_socks()});
    co_await send_reply(conn, reply);
    co_return;
  }
  ProbeGuard probes;
  if (message.value->proxy.empty())
    vyx_common::config2_set_socks(std::nullopt);
  else
    vyx_common::config2_set_socks(std::move(*message.value));
  restart_rendezvous_mediator();
  LOG_INFO(kTarget, "socks updated");
}

asio::awaitable<void> handle_socks_ws(data::SocksWs message, IpcConnection& conn) {
  if (message.value) co_return;
  const Data reply(data::SocksWs{Box<data::SocksWsPayload>(
      data::SocksWsPayload(vyx_common::config2_socks(), vyx_common::config2_option(vyx_common::kAllowWebsocket)))});
  co_await send_reply(conn, reply);
}

asio::awaitable<void> handle_confirmed_key(data::ConfirmedKey message, IpcConnection& conn) {
  if (message.value) co_return;
  data::ConfirmedKey answer;
  if (vyx_common::config_key_confirmed()) {
    auto pair = vyx_common::config_key_pair();
    answer.value.emplace(pair.secret_key.value(), pair.public_key);
  }
  const Data reply(std::move(answer));
  co_await send_reply(conn, reply);
}

asio::awaitable<void> handle_wayland_token(data::WaylandScreencastRestoreToken message, IpcConnection& conn) {
  auto& [key, command] = message.value;
  if (command == "get") {
    const Data reply(data::WaylandScreencastRestoreToken{{key, get_punch_option(key)}});
    co_await send_reply(conn, reply);
  } else if (command == "clear") {
    vyx_common::local_set_option(key, "");
    const Data reply(data::WaylandScreencastRestoreToken{{key, ""}});
    co_await send_reply(conn, reply);
  }
}

std::string path_text(const std::filesystem::path& p) {
  std::string s = p.string();
  // A path that is not valid UTF-8 is written as the empty text.
  return vyx_common::valid_utf8(s) ? s : std::string();
}

// --- process hooks ---

std::atomic<bool>& close_under_way() {
  static std::atomic<bool> flag{false};
  return flag;
}

asio::awaitable<void> sleep_secs(float secs) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(
      ex, std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<float>(secs)));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Lets the runtime run what is queued on it (the key releases that
// fix_key_down_timeout_at_exit posted, and what those post in turn), for at
// most the limit.
asio::awaitable<void> run_queued_work(std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  asio::post(ex, [ex, timer] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

constexpr auto kKeyReleaseLimit = std::chrono::milliseconds(500);
constexpr int kCloseExitStatus = 255;  // -1 as the parent sees it
// The relaunch of Close in the main process: with the main socket already
// removed it waits this long before starting the new instance (its other
// connections go on being served meanwhile), then gives the launch this
// long to get under way before it asks the application to terminate.
constexpr float kRelaunchDelaySecs = 1.5f;
constexpr float kTerminateDelaySecs = 0.3f;

asio::awaitable<void> handle_close() {
  // One close per process: two would relaunch two instances.
  if (close_under_way().exchange(true)) co_return;
  LOG_INFO(kTarget, "Receive close message");
  call_fix_key_down_timeout_at_exit();
  co_await run_queued_work(kKeyReleaseLimit);
  if (is_server_process()) call_turn_off_privacy_mode(0, PrivacyModeState::OffByPeer);
  if (!is_main_process()) {
    call_exit_process(kCloseExitStatus);
    co_return;
  }
  (void)remove_own_ipc_socket("");
  co_await sleep_secs(kRelaunchDelaySecs);
  (void)relaunch_application(vyx_common::app_name());
  co_await sleep_secs(kTerminateDelaySecs);
  call_terminate_app();
  call_exit_process(kCloseExitStatus);
}

asio::awaitable<void> handle_switch_sides_uuid(data::SwitchSidesUuid message, IpcConnection& conn) {
  auto& [text, peer_id, result] = message.value;
  if (result) co_return;
  auto uuid = parse_uuid(text);
  const bool taken = uuid && take_switch_sides_uuid(peer_id, *uuid);
  const Data reply(data::SwitchSidesUuid{{text, peer_id, taken}});
  co_await send_reply(conn, reply);
}

asio::awaitable<void> handle_hwcodec_config(data::HwCodecConfigMessage message, IpcConnection& conn) {
  if (message.value) {
    vidra::hwcodec_config_set(*message.value);
    co_return;
  }
  std::optional<std::string> text;
  if (auto config = vidra::hwcodec_config_get()) text = vidra::hwcodec_config_to_json(*config);
  const Data reply(data::HwCodecConfigMessage{std::move(text)});
  co_await send_reply(conn, reply);
}

// One branch per acting variant; the others are released without reply or
// log line.
struct Dispatch {
  IpcConnection& conn;

  // Not a coroutine: send_reply turns the reply into its frame at once.
  asio::awaitable<void> reply(const Data& d) { return send_reply(conn, d); }

  asio::awaitable<void> operator()(data::SyncConfig& m) { return handle_sync_config(std::move(m), conn); }
  asio::awaitable<void> operator()(data::SystemInfo&) {
    return reply(data::SystemInfo{"log_path: " + path_text(vyx_common::log_dir()) +
                                  ", config: " + path_text(vyx_common::settings_file_path("")) +
                                  ", username: " + get_active_username()});
  }
  asio::awaitable<void> operator()(data::ClickTime&) { return reply(data::ClickTime{click_time().load()}); }
  asio::awaitable<void> operator()(data::MouseMoveTime&) {
    return reply(data::MouseMoveTime{mouse_move_time().load()});
  }
  asio::awaitable<void> operator()(data::Close&) { return handle_close(); }
  asio::awaitable<void> operator()(data::OnlineStatus&) {
    return reply(data::OnlineStatus{std::pair<int64_t, bool>(online_state(), vyx_common::config_key_confirmed())});
  }
  asio::awaitable<void> operator()(data::ConfigMessage& m) { return handle_config(std::move(m), conn); }
  asio::awaitable<void> operator()(data::Options& m) { return handle_options(std::move(m), conn); }
  asio::awaitable<void> operator()(data::NatType&) { return reply(data::NatType{vyx_common::config2_nat_type()}); }
  asio::awaitable<void> operator()(data::ConfirmedKey& m) { return handle_confirmed_key(std::move(m), conn); }
  asio::awaitable<void> operator()(data::Socks& m) { return handle_socks(std::move(m), conn); }
  asio::awaitable<void> operator()(data::TestRendezvousServer&) { return act(spawn_test_rendezvous_thread); }
  asio::awaitable<void> operator()(data::Deployed&) {
    return act([] {
      mediator_deploy_flag().exchange(false);
      restart_rendezvous_mediator();
    });
  }
  asio::awaitable<void> operator()(data::SwitchSidesRequest& m) {
    auto uuid = new_uuid_v4();
    store_switch_sides_uuid(m.value, uuid);
    return reply(data::SwitchSidesRequest{uuid_text(uuid)});
  }
  asio::awaitable<void> operator()(data::SwitchSidesUuid& m) { return handle_switch_sides_uuid(std::move(m), conn); }
  asio::awaitable<void> operator()(data::CheckHwcodec&) { return act(vidra::hwcodec_check); }
  asio::awaitable<void> operator()(data::VideoConnCount& m) {
    if (m.value) return act([] {});
    return reply(data::VideoConnCount{video_connection_count()});
  }
  asio::awaitable<void> operator()(data::WaylandScreencastRestoreToken& m) {
    return handle_wayland_token(std::move(m), conn);
  }
  asio::awaitable<void> operator()(data::HwCodecConfigMessage& m) { return handle_hwcodec_config(std::move(m), conn); }
  asio::awaitable<void> operator()(data::RemoveTrustedDevices& m) {
    std::vector<std::vector<uint8_t>> hwids;
    hwids.reserve(m.value.size());
    for (const auto& h : m.value) hwids.emplace_back(h.span().begin(), h.span().end());
    m.value.clear();
    return act([hwids = std::move(hwids)] { vyx_common::remove_trusted_devices(hwids); });
  }
  asio::awaitable<void> operator()(data::ClearTrustedDevices&) {
    return act([] { vyx_common::set_trusted_devices({}); });
  }
  asio::awaitable<void> operator()(data::SocksWs& m) { return handle_socks_ws(std::move(m), conn); }
  asio::awaitable<void> operator()(data::ControlPermissionsRemoteModify&) {
    return reply(data::ControlPermissionsRemoteModify{remote_modify_permission()});
  }
  template <class Other>
  asio::awaitable<void> operator()(Other&) {
    return act([] {});
  }

  // A branch without reply, run before the returned awaitable is awaited.
  template <class F>
  static asio::awaitable<void> act(F f) {
    f();
    co_return;
  }
};

}  // namespace

namespace {

asio::awaitable<void> note_send_failure(asio::awaitable<std::expected<void, IoError>> sending,
                                        std::source_location where) {
  auto sent = co_await std::move(sending);
  if (!sent) note_unsent(sent.error(), where);
}

}  // namespace

// Not a coroutine: the reply is used up here, before the awaitable exists.
asio::awaitable<void> send_reply(IpcConnection& conn, const Data& reply, std::source_location where) {
  return note_send_failure(conn.send(reply), where);
}

std::string format_fingerprint(std::span<const uint8_t> key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < key.size() * 2; ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    uint8_t b = key[i / 2];
    out.push_back(kDigits[i % 2 ? (b & 0xf) : (b >> 4)]);
  }
  return out;
}

int64_t online_state() { return vyx_common::highest_server_latency(); }

std::string get_punch_option(std::string key) {
  std::string value = vyx_common::local_option(key);
  if ((key != "enable-udp-punch" && key != "enable-ipv6-punch") || !value.empty()) return value;
  std::string server = vyx_common::rendezvous_server_address();
  if (server.empty()) return "N";
  std::transform(server.begin(), server.end(), server.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const std::string host(vyx_common::kDefaultRendezvousHost);
  if (server.find(host + "/") != std::string::npos || server.ends_with(host)) return value;
  return "N";
}

bool is_custom_application_name() { return vyx_common::app_name() != vyx_common::kDefaultAppName; }

// Not a coroutine: every branch takes what it needs of the message before
// its awaitable exists, so the message is not kept in a frame of its own.
asio::awaitable<void> handle(Data message, IpcConnection& conn) { return std::visit(Dispatch{conn}, message); }

}  // namespace corvane::ipc
