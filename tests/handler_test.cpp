// The handler's acting branches, called directly over a socketpair-backed
// connection: the reply bytes (or no reply) and the effect on settings,
// options, trusted devices and the process hooks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "async_run.hpp"
#include "dava_http/sync/sync.hpp"
#include "ipc/handler.hpp"
#include "ipc/messages/data_json.hpp"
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
#include "vyx_common/option_maps.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/permanent_password.hpp"
#include "vyx_common/rendezvous_server.hpp"
#include "vyx_common/temporary_password.hpp"
#include "vyx_common/trusted_devices.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/test_home.hpp"

namespace corvane::ipc {

using vyx_common::UniqueFd;
using dava_http::sync::sync_module_flag;
using messages::Box;
using messages::Bytes;
using messages::Data;
using messages::data_name;
using vyx_common::OptionValues;
using messages::PrivacyModeState;
using messages::read_data_from_json;
using vyx_common::json::SharedBytes;
using platform::macos::get_active_username;
using rendezvous_mediator::mediator_deploy_flag;
using rendezvous_mediator::mediator_exit_requested;
using rendezvous_mediator::mediator_restart_requested;
using server::audio_service::get_voice_call_input_device;
using server::audio_service::set_voice_call_input_device;
using server::connection::AuthConnType;
using server::connection::authorised_connection_list;
using server::connection::click_time;
using server::connection::control_permission_list;
using server::connection::expected_switch_sides_map;
using server::connection::mouse_move_time;
using server::connection::new_uuid_v4;
using server::connection::switch_sides_uuid_map;
using server::connection::SwitchSidesRecord;
using server::connection::Uuid;
using server::connection::uuid_text;
using server::network_hooks;
using server::process_hooks;
namespace data = messages::data;

namespace {

using namespace std::chrono_literals;
using Opt = std::optional<std::string>;

// Gives a test its own home, log capture and connection. The handler holds one end of a socket
// pair and the test reads the other end directly, so replies are checked as the bytes that were
// really sent.
class Handler : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    auto opened = IpcConnection::open(ctx_.get_executor(), UniqueFd(sv[0]));
    EXPECT_TRUE(opened.has_value());
    conn_.emplace(std::move(*opened));
    peer_ = sv[1];
    // Replaces the starter of the network probes, so changing options or proxy in a test only
    // raises a counter.
    network_hooks().spawn_probe_threads = [this] { ++probe_starts_; };
  }
  void TearDown() override {
    // A test that closes its end early sets peer_ to -1, which keeps the descriptor from being
    // closed twice.
    if (peer_ >= 0) ::close(peer_);
  }

  // Handles the message; the reply's JSON text, or none when no frame came.
  Opt call(Data message) {
    // The handler has finished when run_sync returns, so a reply, if there is one, already waits
    // in the socket and can be read without blocking.
    test::run_sync(ctx_, handle(std::move(message), *conn_));
    return take_reply();
  }
  // Empties the socket and strips the frame header. None means that no bytes came or that the test
  // has closed its end.
  Opt take_reply() {
    std::string bytes;
    if (peer_ < 0) return std::nullopt;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
      // Nothing left to read and a closed peer both end the loop; what was collected so far is
      // judged below.
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    if (bytes.empty()) return std::nullopt;
    // One frame: a 1 to 4 byte little-endian header of (length << 2) | (size - 1).
    const size_t header = (static_cast<uint8_t>(bytes[0]) & 3u) + 1;
    // A payload of 100 bytes has the header (100 << 2) | 1 = 401, sent as 0x91 0x01. The low two
    // bits of the first byte give 1, so the header is 2 bytes long; the value is put together
    // again as 401, and 401 >> 2 is 100.
    uint64_t value = 0;
    for (size_t i = 0; i < header; ++i) value |= uint64_t(static_cast<uint8_t>(bytes[i])) << (8 * i);
    // A second frame would make the total longer than the first one announces, so a message
    // answered twice fails here.
    EXPECT_EQ(bytes.size(), header + (value >> 2)) << "exactly one frame";
    return bytes.substr(header);
  }
  // The reply read back as a message.
  Data reply_data(Data message) {
    auto text = call(std::move(message));
    EXPECT_TRUE(text.has_value());
    auto d = read_data_from_json(text.value_or(""));
    EXPECT_TRUE(d.has_value());
    // After a failed read the Empty message lets the test go on, and the caller's check for the
    // wanted type then fails instead of an empty result being dereferenced.
    return d ? std::move(*d) : Data(data::Empty{});
  }
  // A Config message without a value is a read. The reply must repeat the name; its value is none
  // when the JSON holds null.
  Opt config_reply(const std::string& name) {
    auto d = reply_data(data::ConfigMessage{{name, std::nullopt}});
    auto* c = std::get_if<data::ConfigMessage>(&d);
    EXPECT_TRUE(c && c->value.first == name) << name;
    return c ? c->value.second : std::nullopt;
  }

  vyx_test::TestHome home_;
  vyx_test::LogCapture cap_;
  // Declared before conn_, so the context is destroyed after the connection that runs on its
  // executor.
  boost::asio::io_context ctx_;
  std::optional<IpcConnection> conn_;
  // The test's end of the pair, or -1 once it is closed.
  int peer_ = -1;
  int probe_starts_ = 0;
};

TEST_F(Handler, ConfigReads) {
  using namespace vyx_common;
  config2_set_option("custom-rendezvous-server", "a.example.com,b.example.com:9");
  const std::string salt = config_salt();
  // The expected values are functions, so they are worked out when their case runs and not while
  // the table is built. Opt() stands for null and differs from Opt(""), which is what an unset
  // unlock-pin gives. With no permanent password the storage part is empty, which leaves the
  // newline and the salt.
  const std::pair<const char*, std::function<Opt()>> cases[] = {
      {"id", [] { return config_id(); }},
      {"salt", [&] { return salt; }},
      {"hide_cm", [] { return Opt(); }},  // built-in application name, sync flag off
      {"unlock-pin", [] { return Opt(""); }},
      {"fingerprint", [] { return Opt(); }},  // key not confirmed
      {"trusted-devices", [] { return Opt("[]"); }},
      {"voice-call-input", [] { return Opt(); }},
      {"rendezvous_server", [] { return rendezvous_server_address() + ",a.example.com,b.example.com:9"; }},
      {"temporary-password", [] { return temporary_password(); }},
      {"rendezvous_servers", [] { return Opt("a.example.com,b.example.com:9"); }},
      {"permanent-password-set", [] { return Opt("N"); }},
      {"permanent-password-is-preset", [] { return Opt("N"); }},
      {"permanent-password-storage-and-salt", [&] { return Opt("\n" + salt); }},
      {"ID", [] { return Opt(); }},
      {"no-such-setting", [] { return Opt(); }},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(config_reply(name), want()) << name;
  // Looks at the raw text as well, because reading the reply back would hide how null and the pair
  // are spelled.
  EXPECT_EQ(*call(data::ConfigMessage{{"salt", std::nullopt}}), R"({"t":"Config","c":["salt",")" + salt + R"("]})");
  EXPECT_EQ(*call(data::ConfigMessage{{"ID", std::nullopt}}), R"({"t":"Config","c":["ID",null]})");
  // Plain reads must stay silent: no line may carry the handler's log target.
  for (const auto& line : cap_.lines()) EXPECT_NE(line.target, "libcorvane::ipc") << line.message;
}

TEST_F(Handler, ConfigReadsThatDependOnState) {
  using namespace vyx_common;
  // The sync flag or a custom application name make "hide_cm" answer.
  sync_module_flag().value = true;
  // The expected answer is taken from the function itself. What matters here is that a value comes
  // back at all, where ConfigReads gets null.
  EXPECT_EQ(config_reply("hide_cm"), allow_hide_connection_window() ? "true" : "false");
  // The flag goes back to false so that the custom name alone has to bring the answer.
  sync_module_flag().value = false;
  ASSERT_TRUE(set_app_name("Other"));
  EXPECT_EQ(config_reply("hide_cm"), allow_hide_connection_window() ? "true" : "false");

  config_set_key_confirmed(true);
  auto fp = config_reply("fingerprint");
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(*fp, format_fingerprint(config_key_pair().public_key));
  // 32 key bytes give 64 hex digits, and the 16 groups of four are parted by 15 spaces: 64 + 15 =
  // 79.
  EXPECT_EQ(fp->size(), 79u);

  set_voice_call_input_device("Headset", true);
  EXPECT_EQ(config_reply("voice-call-input"), "Headset");

  // With an empty server list the value ends with the comma.
  EXPECT_EQ(config_reply("rendezvous_server"), rendezvous_server_address() + "," + rendezvous_server_list()[0]);
}

TEST_F(Handler, ConfigChangesAndTheirLines) {
  using namespace vyx_common;
  // Confirmed first, so that the "id" case can show that a new id withdraws the confirmation.
  config_set_key_confirmed(true);
  const std::string temporary = temporary_password();
  struct Case {
    const char* name;
    std::string value;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"id", "123456789",
       [] {
         EXPECT_EQ(config_id(), "123456789");
         EXPECT_FALSE(config_key_confirmed());
       }},
      {"salt", "fresh-salt", [] { EXPECT_EQ(config_salt(), "fresh-salt"); }},
      {"unlock-pin", "2468", [] { EXPECT_EQ(config2_unlock_pin(), "2468"); }},
      {"voice-call-input", "Mic", [] { EXPECT_EQ(get_voice_call_input_device(), "Mic"); }},
      {"temporary-password", "chosen",
       [&] {
         // The value sent with "temporary-password" is not adopted. The message only causes a new
         // password, so the result differs from both the sent value and the old one.
         EXPECT_NE(temporary_password(), "chosen");
         EXPECT_NE(temporary_password(), temporary);
       }},
  };
  for (const auto& c : cases) {
    cap_.clear();
    EXPECT_EQ(call(data::ConfigMessage{{c.name, c.value}}), std::nullopt) << c.name;
    c.check();
    // Exactly one line per change: none would hide it, and two would mean that it was handled
    // twice.
    EXPECT_EQ(cap_.count(std::string(c.name) + " updated"), 1u) << c.name;
  }
  // Names are exact: nothing happens, nothing is logged.
  cap_.clear();
  const auto id = config_id();
  EXPECT_EQ(call(data::ConfigMessage{{"ID", "999999999"}}), std::nullopt);
  EXPECT_EQ(config_id(), id);
  EXPECT_TRUE(cap_.lines().empty());
}

TEST_F(Handler, PermanentPasswordAnswersWhetherItIsInEffect) {
  // Unlike the changes above, this one is answered, so that the sender learns whether the password
  // was taken.
  EXPECT_EQ(call(data::ConfigMessage{{"permanent-password", "Secret-123"}}),
            R"({"t":"Config","c":["permanent-password","Y"]})");
  EXPECT_EQ(cap_.count("permanent-password updated"), 1u);
  EXPECT_TRUE(vyx_common::permanent_password_is_set());
  const auto stored = vyx_common::permanent_password_storage_and_salt();

  cap_.clear();
  // Switches off password changes while a password is already set. The "N" that follows is
  // therefore about the refused change, not about whether some password exists.
  vyx_common::builtin_settings_map().insert("disable-change-permanent-password", "Y");
  EXPECT_EQ(call(data::ConfigMessage{{"permanent-password", "Other-456"}}),
            R"({"t":"Config","c":["permanent-password","N"]})");
  EXPECT_EQ(cap_.count("Changing permanent password is disabled"), 1u);
  EXPECT_EQ(cap_.count("permanent-password updated"), 0u);
  // The refused password must leave both the stored form and its salt untouched.
  EXPECT_EQ(vyx_common::permanent_password_storage_and_salt(), stored);
}

TEST_F(Handler, OptionsReadAndStore) {
  vyx_common::config2_set_option("enable-abr", "N");
  // An Options message without a value reads the whole set.
  auto d = reply_data(data::Options{});
  ASSERT_TRUE(std::holds_alternative<data::Options>(d));
  EXPECT_EQ(std::get<data::Options>(d).value, vyx_common::config2_options());

  std::vector<std::string> switched;
  process_hooks().switch_privacy_mode_impl = [&](std::string key) { switched.push_back(std::move(key)); };
  bool restart_before_probes = true;
  // Notes the state of the restart flag at the moment the probes start, which is how the order of
  // the two steps becomes visible.
  network_hooks().spawn_probe_threads = [&] {
    ++probe_starts_;
    restart_before_probes = mediator_restart_requested().load();
  };
  cap_.clear();
  // "allow-websocket" from unset to "Y" with no proxy: probes and a restart.
  EXPECT_EQ(call(data::Options{OptionValues{{"allow-websocket", "Y"}, {"privacy-mode-impl-key", "impl_b"}}}),
            R"({"t":"Options","c":null})");
  EXPECT_EQ(vyx_common::config2_option("allow-websocket"), "Y");
  EXPECT_EQ(vyx_common::config2_option("enable-abr"), "");  // the whole set was replaced
  EXPECT_EQ(switched, std::vector<std::string>{"impl_b"});
  EXPECT_EQ(probe_starts_, 1);
  EXPECT_FALSE(restart_before_probes) << "the probes' check runs before the snapshot's";
  EXPECT_EQ(cap_.count("server restart"), 1u);
  EXPECT_TRUE(mediator_restart_requested());

  // The same set again: no switch without the key, no probes, no restart.
  cap_.clear();
  // Sending an equal set is still acknowledged, but it must not disturb the running service.
  EXPECT_EQ(call(data::Options{OptionValues{{"allow-websocket", "Y"}}}), R"({"t":"Options","c":null})");
  EXPECT_EQ(switched.size(), 1u);
  EXPECT_EQ(probe_starts_, 1);
  EXPECT_EQ(cap_.count("server restart"), 0u);
}

// An option set whose file would be too large to be read back is not taken
// and not acknowledged: the stored set and its file stay as they were, and
// the privacy-mode implementation it names is not switched to.
TEST_F(Handler, OptionsTooLargeForTheirFileAreRefusedWithoutAcknowledgement) {
  ASSERT_EQ(call(data::Options{OptionValues{{"allow-websocket", "Y"}}}), R"({"t":"Options","c":null})");
  const auto before = vyx_common::config2_options();
  const std::string file = vyx_test::read_file(vyx_common::settings_file_path("2"));
  std::vector<std::string> switched;
  process_hooks().switch_privacy_mode_impl = [&](std::string key) { switched.push_back(std::move(key)); };
  cap_.clear();
  // 9 << 20 is 9437184 characters for one option. The missing reply is the only sign the sender
  // gets of the refusal.
  EXPECT_EQ(call(data::Options{OptionValues{{"big", std::string(9u << 20, 'p')}, {"privacy-mode-impl-key", "impl_b"}}}),
            std::nullopt);
  // Only the start of the line is compared, because the text after it is not fixed here.
  EXPECT_EQ(cap_.count_prefix("Refusing 2 config: "), 1u);
  EXPECT_EQ(vyx_common::config2_options(), before);
  EXPECT_EQ(vyx_test::read_file(vyx_common::settings_file_path("2")), file);
  // The switch has to depend on the set being stored. Otherwise the running implementation and the
  // settings would disagree.
  EXPECT_TRUE(switched.empty());
}

// A reply that cannot be sent is only noted; the branch finishes its work.
TEST_F(Handler, UnsentReplyStillStoresAndCompares) {
  ::signal(SIGPIPE, SIG_IGN);
  ::close(peer_);
  // Marks the end as closed, so take_reply reports no reply and TearDown leaves the descriptor
  // alone. With SIGPIPE ignored, the handler's write to the closed socket returns an error instead
  // of ending the test program.
  peer_ = -1;
  EXPECT_EQ(call(data::Options{OptionValues{{"allow-insecure-tls-fallback", "Y"}}}), std::nullopt);
  EXPECT_EQ(vyx_common::config2_option("allow-insecure-tls-fallback"), "Y");
  EXPECT_EQ(cap_.count("server restart"), 1u);
  // Counts the debug lines of the handler's target that carry a source location. One unsent reply
  // must leave one such line.
  size_t noted = 0;
  for (const auto& line : cap_.lines())
    if (line.level == vyx_common::log::Level::Debug && line.target == "libcorvane::ipc" &&
        line.message.find(", libcorvane::ipc:") != std::string::npos)
      ++noted;
  EXPECT_EQ(noted, 1u);

  // Nobody receives the "Y", yet the password is in effect afterwards: storing does not depend on
  // the reply.
  EXPECT_EQ(call(data::ConfigMessage{{"permanent-password", "Secret-123"}}), std::nullopt);
  EXPECT_TRUE(vyx_common::permanent_password_is_set());
}

TEST_F(Handler, SocksReadStoreRemove) {
  EXPECT_EQ(call(data::Socks{}), R"({"t":"Socks","c":null})");
  const vyx_common::Socks5Server proxy("127.0.0.1:1080", "user", "pw");
  // Storing a proxy is not answered. The effect is read back from the settings and the log.
  EXPECT_EQ(call(data::Socks{proxy}), std::nullopt);
  EXPECT_EQ(vyx_common::config2_socks(), proxy);
  EXPECT_EQ(cap_.count("socks updated"), 1u);
  EXPECT_EQ(cap_.count("server restart"), 1u);
  EXPECT_EQ(probe_starts_, 1);  // a proxy now: no longer direct
  EXPECT_EQ(*call(data::Socks{}),
            R"({"t":"Socks","c":{"proxy":"127.0.0.1:1080","username":"user","password":"pw"}})");

  // An empty proxy removes the settings, whatever the user name.
  cap_.clear();
  // The proxy text alone decides. The user name "someone" does not keep the entry alive.
  EXPECT_EQ(call(data::Socks{vyx_common::Socks5Server("", "someone", "")}), std::nullopt);
  EXPECT_EQ(vyx_common::config2_socks(), std::nullopt);
  EXPECT_EQ(cap_.count("socks updated"), 1u);
  // Going back to a direct connection is a change of mode too, so the count rises from 1 to 2.
  EXPECT_EQ(probe_starts_, 2);
}

TEST_F(Handler, SocksWsNatTypeOnlineStatusConfirmedKey) {
  // The reply pairs the proxy with the text of "allow-websocket", null and an empty string when
  // neither is set.
  EXPECT_EQ(call(data::SocksWs{}), R"({"t":"SocksWs","c":[null,""]})");
  vyx_common::config2_set_socks(vyx_common::Socks5Server("h:1", "", ""));
  vyx_common::config2_set_option("allow-websocket", "Y");
  EXPECT_EQ(call(data::SocksWs{}), R"({"t":"SocksWs","c":[{"proxy":"h:1","username":"","password":""},"Y"]})");
  // A message that already carries a payload is not a question and gets no reply.
  EXPECT_EQ(call(data::SocksWs{Box<data::SocksWsPayload>(data::SocksWsPayload{})}), std::nullopt);

  EXPECT_EQ(call(data::NatType{}), R"({"t":"NatType","c":0})");
  vyx_common::config2_set_nat_type(vyx_common::SYMMETRIC);
  // The 7 in the request is ignored; the answer is the stored type.
  EXPECT_EQ(call(data::NatType{7}), R"({"t":"NatType","c":2})");

  EXPECT_EQ(call(data::OnlineStatus{}), R"({"t":"OnlineStatus","c":[0,false]})");
  vyx_common::record_server_latency("a.example.com:21116", 30);
  vyx_common::record_server_latency("b.example.com:21116", 5);
  vyx_common::record_server_latency("c.example.com:21116", -1);
  vyx_common::config_set_key_confirmed(true);
  // With 30, 5 and -1 recorded, the reply carries 30, and the flag beside it is the confirmed
  // state of the key.
  EXPECT_EQ(call(data::OnlineStatus{}), R"({"t":"OnlineStatus","c":[30,true]})");

  auto d = reply_data(data::ConfirmedKey{});
  auto pair = vyx_common::config_key_pair();
  ASSERT_TRUE(std::holds_alternative<data::ConfirmedKey>(d));
  // The secret key comes first and the public key second; swapping them would still give a pair of
  // the same type.
  EXPECT_EQ(std::get<data::ConfirmedKey>(d).value, std::make_pair(pair.secret_key.value(), pair.public_key));
  // A pair in the request gets no answer, and once the confirmation is withdrawn a plain request
  // answers null although the keys exist.
  EXPECT_EQ(call(data::ConfirmedKey{std::make_pair(Bytes{1}, Bytes{2})}), std::nullopt);
  vyx_common::config_set_key_confirmed(false);
  EXPECT_EQ(call(data::ConfirmedKey{}), R"({"t":"ConfirmedKey","c":null})");
}

TEST_F(Handler, TrustedDevicesRemovedAndCleared) {
  const auto now = vyx_common::trusted_devices_now_ms();
  vyx_common::set_trusted_devices({{{1, 2}, now, "111", "a", "Linux"}, {{3}, now, "222", "b", "Mac OS"}});
  // Devices are matched by their byte value. {3} removes the second entry, while {9} matches none
  // and is passed over without stopping the removal.
  EXPECT_EQ(call(data::RemoveTrustedDevices{{SharedBytes(Bytes{3}), SharedBytes(Bytes{9})}}), std::nullopt);
  auto left = vyx_common::config2_trusted_devices();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "111");
  EXPECT_EQ(call(data::ClearTrustedDevices{}), std::nullopt);
  EXPECT_TRUE(vyx_common::config2_trusted_devices().empty());
  // A cleared list reads as an empty JSON array, not as null.
  EXPECT_EQ(config_reply("trusted-devices"), "[]");
}

TEST_F(Handler, SystemInfoText) {
  // The text in the request must not appear in the reply, which is built afresh from the paths and
  // the user name.
  auto d = reply_data(data::SystemInfo{"ignored"});
  ASSERT_TRUE(std::holds_alternative<data::SystemInfo>(d));
  const std::string prefs = home_.dir() + "/Library/Preferences/com.tovarin.Corvane/Corvane.toml";
  EXPECT_EQ(std::get<data::SystemInfo>(d).value, "log_path: " + home_.dir() + "/Library/Logs/Corvane" +
                                                     ", config: " + prefs + ", username: " + get_active_username());
}

TEST_F(Handler, WaylandTokenGetClearOther) {
  using Token = data::WaylandScreencastRestoreToken;
  vyx_common::local_set_option("restore-token", "abc");
  EXPECT_EQ(call(Token{{"restore-token", "get"}}), R"({"t":"WaylandScreencastRestoreToken","c":["restore-token","abc"]})");
  // Clearing answers with an empty value and also removes the stored one, as the next line checks.
  EXPECT_EQ(call(Token{{"restore-token", "clear"}}), R"({"t":"WaylandScreencastRestoreToken","c":["restore-token",""]})");
  EXPECT_EQ(vyx_common::local_option("restore-token"), "");
  // An action other than "get" and "clear" is neither carried out nor answered.
  EXPECT_EQ(call(Token{{"restore-token", "set"}}), std::nullopt);

  // Unset punch switches read "N" unless the server names the built-in host
  // followed by "/" (a plain host gets a port appended first).
  const std::string host(vyx_common::kDefaultRendezvousHost);
  const std::pair<std::string, std::string> servers[] = {
      {"custom.example.com", "N"},
      {host, "N"},
      {host + "/path", ""},
      {"ws://" + host + "/x", ""},
  };
  for (const auto& [server, want] : servers) {
    vyx_common::config2_set_option("custom-rendezvous-server", server);
    for (const char* key : {"enable-udp-punch", "enable-ipv6-punch"}) {
      auto d = reply_data(Token{{key, "get"}});
      ASSERT_TRUE(std::holds_alternative<Token>(d));
      EXPECT_EQ(std::get<Token>(d).value.second, want) << server << " " << key;
    }
  }
  vyx_common::local_set_option("enable-udp-punch", "Y");
  EXPECT_EQ(std::get<Token>(reply_data(Token{{"enable-udp-punch", "get"}})).value.second, "Y");
}

TEST_F(Handler, SwitchSides) {
  auto d = reply_data(data::SwitchSidesRequest{"peer-1"});
  ASSERT_TRUE(std::holds_alternative<data::SwitchSidesRequest>(d));
  const std::string issued = std::get<data::SwitchSidesRequest>(d).value;
  ASSERT_EQ(issued.size(), 36u);
  // In the 8-4-4-4-12 form the version digit is at index 14 and the variant digit at 19. Version 4
  // needs a "4" there, and one of 8, 9, a or b.
  EXPECT_EQ(issued[14], '4');
  EXPECT_NE(std::string("89ab").find(issued[19]), std::string::npos);
  {
    auto& m = switch_sides_uuid_map();
    // The lock ends with this block, before the next message is handled.
    std::lock_guard lk(m.lock);
    ASSERT_TRUE(m.map.contains("peer-1"));
    EXPECT_EQ(uuid_text(m.map.at("peer-1").uuid), issued);
  }
  // An issued UUID is not an expected one.
  EXPECT_EQ(call(data::SwitchSidesUuid{{issued, "peer-1", std::nullopt}}),
            R"({"t":"SwitchSidesUuid","c":[")" + issued + R"(","peer-1",false]})");

  const Uuid u = new_uuid_v4();
  const std::string text = uuid_text(u);
  // Plants a record as if it had been made `age` ago, replacing an earlier one of the same peer. A
  // negative age puts its time in the future.
  auto expect = [&](std::string peer, std::chrono::steady_clock::duration age) {
    auto& m = expected_switch_sides_map();
    std::lock_guard lk(m.lock);
    m.map.insert_or_assign(std::move(peer), SwitchSidesRecord{std::chrono::steady_clock::now() - age, u});
  };
  // Asks whether the UUID is expected from the peer. The third element is empty in the request and
  // holds the answer in the reply.
  auto answer = [&](const std::string& t, const std::string& peer) {
    auto r = reply_data(data::SwitchSidesUuid{{t, peer, std::nullopt}});
    return std::get<2>(std::get<data::SwitchSidesUuid>(r).value);
  };
  auto expected_count = [] {
    auto& m = expected_switch_sides_map();
    std::lock_guard lk(m.lock);
    return m.map.size();
  };

  expect("P", 1s);
  EXPECT_EQ(answer(text, "other"), false);  // another peer: the record stays
  EXPECT_EQ(expected_count(), 1u);
  EXPECT_EQ(answer(text, "P"), true);
  // A match removes the record, so the same UUID cannot be used a second time.
  EXPECT_EQ(answer(text, "P"), false);  // consumed

  std::string upper = text;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = text;
  std::erase(simple, '-');
  // The same UUID in upper case, without hyphens, in braces and with the urn prefix. The
  // comparison is of the parsed value, not of its spelling.
  for (const std::string& form : {upper, simple, "{" + text + "}", "urn:uuid:" + text}) {
    // A fresh record for each form, since the previous match has used up the last one.
    expect("P", 0s);
    EXPECT_EQ(answer(form, "P"), true) << form;
  }

  // Not a UUID: false, and an old record is not purged.
  expect("P", 11s);
  // The record is 11 seconds old and yet survives, because a text that does not parse is answered
  // before old records are purged.
  EXPECT_EQ(answer("not-a-uuid", "P"), false);
  EXPECT_EQ(expected_count(), 1u);
  // Ten seconds old: purged by any check.
  EXPECT_EQ(answer(text, "P"), false);
  EXPECT_EQ(expected_count(), 0u);
  // From the future (the clock reads earlier than the record): it stays.
  expect("Q", -5s);
  EXPECT_EQ(answer(text, "someone"), false);
  EXPECT_EQ(expected_count(), 1u);

  // With the answer already filled in, the message is a reply and not a question, so nothing is
  // sent back.
  EXPECT_EQ(call(data::SwitchSidesUuid{{text, "Q", true}}), std::nullopt);
}

TEST_F(Handler, CountersAndLists) {
  click_time() = 1234;
  mouse_move_time() = -5;
  EXPECT_EQ(call(data::ClickTime{}), R"({"t":"ClickTime","c":1234})");
  // The 9 in the request does not change the stored time; the message only reads it.
  EXPECT_EQ(call(data::MouseMoveTime{9}), R"({"t":"MouseMoveTime","c":-5})");

  EXPECT_EQ(call(data::VideoConnCount{}), R"({"t":"VideoConnCount","c":0})");
  authorised_connection_list().list = {{AuthConnType::Remote}, {AuthConnType::FileTransfer}, {AuthConnType::Remote}};
  // Only the two Remote entries count. The file transfer connection has no part in the video
  // number.
  EXPECT_EQ(call(data::VideoConnCount{}), R"({"t":"VideoConnCount","c":2})");
  EXPECT_EQ(call(data::VideoConnCount{5}), std::nullopt);

  // Lists of entries and the answer each gives. A 1 gives false, even after a 2; a 2 followed by 0
  // gives true; an empty list, or one of 0 and 3, gives null.
  const std::pair<std::vector<uint8_t>, const char*> permissions[] = {
      {{}, "null"}, {{2, 1}, "false"}, {{2, 0}, "true"}, {{0, 3}, "null"}, {{1}, "false"},
  };
  for (const auto& [entries, want] : permissions) {
    control_permission_list().list.clear();
    for (uint8_t e : entries) control_permission_list().list.push_back({e});
    // The request carries true throughout, so the null and false answers show that it is not
    // simply echoed.
    EXPECT_EQ(call(data::ControlPermissionsRemoteModify{true}),
              std::string(R"({"t":"ControlPermissionsRemoteModify","c":)") + want + "}");
  }
}

TEST_F(Handler, DeployedAndRendezvousTest) {
  // Set beforehand so that its clearing can be seen. Deployed has to ask for the exit as well as
  // the restart.
  mediator_deploy_flag() = true;
  EXPECT_EQ(call(data::Deployed{}), std::nullopt);
  EXPECT_FALSE(mediator_deploy_flag());
  EXPECT_TRUE(mediator_exit_requested());
  EXPECT_TRUE(mediator_restart_requested());
  EXPECT_EQ(cap_.count("server restart"), 1u);

  // The starter is called; the test runs on a thread the starter makes.
  int started = 0;
  // Only the call is counted, so no thread is started and no network is used.
  network_hooks().spawn_test_rendezvous_thread = [&] { ++started; };
  EXPECT_EQ(call(data::TestRendezvousServer{}), std::nullopt);
  EXPECT_EQ(started, 1);
}

TEST_F(Handler, HwCodecConfigGetSetAndCheck) {
  EXPECT_EQ(call(data::HwCodecConfigMessage{}), R"({"t":"HwCodecConfig","c":null})");
  EXPECT_EQ(call(data::HwCodecConfigMessage{R"({"ram_decode":[],"signature":7})"}), std::nullopt);
  // The text was parsed and written again, not kept as sent: the signature now comes first, and
  // the "ram_encode" list that was missing appears empty.
  EXPECT_EQ(call(data::HwCodecConfigMessage{}),
            R"({"t":"HwCodecConfig","c":"{\"signature\":7,\"ram_encode\":[],\"ram_decode\":[]}"})");
  EXPECT_EQ(cap_.count("set hwcodec config"), 1u);
}

TEST_F(Handler, CheckHwcodecStartsTheCheckThread) {
  std::promise<void> done;
  vidra::HwcodecCheckSettings s;
  // A path with no program behind it. The check must still report its end, so a failed start
  // cannot leave a waiter hanging.
  s.executable = home_.dir() + "/no-such-program";
  s.on_finished = [&] { done.set_value(); };
  vidra::set_hwcodec_check_settings(s);
  EXPECT_EQ(call(data::CheckHwcodec{}), std::nullopt);
  // The callback holds `done` by reference, so the test waits for it here before the promise goes
  // out of scope.
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

// The test program runs with "--gtest..." arguments: neither a main nor a
// server process, so Close ends the process at once.
TEST_F(Handler, CloseReleasesQueuedKeysThenExitsOnce) {
  std::vector<std::string> events;
  // Releasing keys is modelled as work posted to the same context. It reaches the list before the
  // exit only if Close lets queued work run first.
  process_hooks().fix_key_down_timeout_at_exit = [&] {
    events.push_back("fix");
    boost::asio::post(ctx_, [&] { events.push_back("released"); });
  };
  process_hooks().turn_off_privacy_mode = [&](int32_t, PrivacyModeState) { events.push_back("privacy off"); };
  // Recorded instead of carried out, which lets the handler return and allows the second Close
  // below.
  process_hooks().exit_process = [&](int status) { events.push_back("exit " + std::to_string(status)); };
  EXPECT_EQ(call(data::Close{}), std::nullopt);
  // "privacy off" must be absent: this process is not one of the kinds for which Close switches
  // privacy mode off.
  EXPECT_EQ(events, (std::vector<std::string>{"fix", "released", "exit 255"}));
  EXPECT_EQ(cap_.count("Receive close message"), 1u);
  // A second Close while one is under way (the exit was only recorded) does nothing.
  EXPECT_EQ(call(data::Close{}), std::nullopt);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(cap_.count("Receive close message"), 1u);
}

TEST_F(Handler, OtherVariantsDoNothing) {
  const Data quiet[] = {data::Test{}, data::Login{}, data::ChatMessage{"hi"}, data::Theme{"dark"},
                        data::InstallOption{}, data::ControllingSessionCount{3}};
  for (const auto& m : quiet) EXPECT_EQ(call(m), std::nullopt) << data_name(m);
  // The capture is not cleared inside the loop, so this covers the whole list of messages.
  EXPECT_TRUE(cap_.lines().empty());
}

TEST(Fingerprint, Groups) {
  EXPECT_EQ(format_fingerprint({}), "");
  const uint8_t three[] = {0xab, 0x01, 0xff};
  // Two bytes form a group; an odd last byte stands alone, with no padding and no trailing space.
  EXPECT_EQ(format_fingerprint(three), "ab01 ff");
  std::vector<uint8_t> key(32);
  // Multiples of 17 repeat their hex digit: 0x00, 0x11, up to 0xff at i = 15. At 16 the product
  // 272 is cut to 0x10.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 17);
  const std::string fp = format_fingerprint(key);
  EXPECT_EQ(fp.size(), 79u);
  // Three groups of four digits and their three spaces make the 15 characters.
  EXPECT_EQ(fp.substr(0, 15), "0011 2233 4455 ");
}

}  // namespace
}  // namespace corvane::ipc
