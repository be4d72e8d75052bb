// The option snapshot around settings changes and the restart hooks it pulls.
#include <gtest/gtest.h>

#include "ipc/option_snapshot.hpp"
#include "rendezvous_mediator/rendezvous_mediator.hpp"
#include "server/audio_service/audio_service.hpp"
#include "server/network_hooks.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/test_home.hpp"

namespace corvane::ipc {

using rendezvous_mediator::mediator_exit_requested;
using rendezvous_mediator::mediator_restart_requested;
using server::audio_service::audio_restart_requested;
using server::audio_service::get_voice_call_input_device;
using server::audio_service::set_voice_call_input_device;
using server::network_hooks;

namespace {

// Changes an option while a snapshot guard is alive and checks what the guard's release sets off:
// emptied TLS caches, a mediator restart, an audio restart or a new voice-call device. The fixture
// replaces the two cache hooks with recorders and counts log lines to see how often a restart was
// asked for. Tests that make several changes clear the log capture in between, so that a count
// belongs to one change.
class RestartHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both recorders write to the same vector, so a test can check the order of the calls as well
    // as their number.
    network_hooks().clear_tls_type_cache = [this] { cleared_.push_back("type"); };
    network_hooks().clear_tls_accept_invalid_cache = [this] { cleared_.push_back("accept-invalid"); };
  }
  // Changes one option between a snapshot and its release.
  void change(const std::string& key, const std::string& value) {
    // The guard needs a name: it must live until the closing brace, after the option is written. A
    // temporary would be released before the change and find no difference.
    OptionSnapshotGuard snapshot;
    vyx_common::config2_set_option(key, value);
  }
  size_t restarts() const { return cap_.count("server restart"); }
  size_t audio_lines() const { return cap_.count("restart the audio service, freezing now..."); }

  vyx_test::TestHome home_;
  vyx_test::LogCapture cap_;
  std::vector<std::string> cleared_;
};

TEST_F(RestartHooks, UnchangedOptionsPullNothing) {
  change("enable-abr", "N");
  EXPECT_EQ(restarts(), 0u);
  EXPECT_EQ(audio_lines(), 0u);
  EXPECT_TRUE(cleared_.empty());
  EXPECT_FALSE(mediator_exit_requested());
  EXPECT_FALSE(mediator_restart_requested());
  EXPECT_FALSE(audio_restart_requested());
}

TEST_F(RestartHooks, TlsFallbackChangeEmptiesBothCachesAndRestarts) {
  change("allow-insecure-tls-fallback", "Y");
  EXPECT_EQ(cleared_, (std::vector<std::string>{"type", "accept-invalid"}));
  EXPECT_EQ(restarts(), 1u);
  EXPECT_TRUE(mediator_exit_requested());
  EXPECT_TRUE(mediator_restart_requested());
}

TEST_F(RestartHooks, MediatorOptionsRequestOneRestart) {
  for (const char* key : {"stop-service", "custom-rendezvous-server", "allow-websocket", "disable-udp", "api-server"}) {
    cap_.clear();
    // The servers go in as b before a, so that the step after the loop can swap them without
    // changing which servers are listed.
    change(key, std::string(key) == "custom-rendezvous-server" ? "b.example.com,a.example.com" : "Y");
    EXPECT_EQ(restarts(), 1u) << key;
    EXPECT_EQ(audio_lines(), 0u) << key;
  }
  // Only the order of the servers changes.
  cap_.clear();
  change("custom-rendezvous-server", "a.example.com,b.example.com");
  // The order of the list counts as part of the value: the same two servers swapped still give one
  // restart.
  EXPECT_EQ(restarts(), 1u);
  EXPECT_TRUE(cleared_.empty());
}

TEST_F(RestartHooks, AudioInputAndVoiceCallDevice) {
  change("audio-input", "Mic A");
  // A new audio input concerns the audio service alone, so the mediator is left running.
  EXPECT_EQ(restarts(), 0u);
  EXPECT_EQ(audio_lines(), 1u);
  EXPECT_TRUE(audio_restart_requested());

  cap_.clear();
  change("voice-call-input", "Headset");
  EXPECT_EQ(get_voice_call_input_device(), "Headset");
  EXPECT_EQ(audio_lines(), 1u);
  change("voice-call-input", "");
  // Clearing the option stores an empty string as the device, which is not the same as
  // std::nullopt, no device set.
  EXPECT_EQ(get_voice_call_input_device(), std::optional<std::string>(""));
}

// The second argument says whether a device already set may be replaced. The log line appears only
// on a real change: A is set (1), B is kept out, A over A changes nothing, and the reset to
// std::nullopt brings the count to 2.
TEST(VoiceCallDevice, OverwriteAndRepeat) {
  vyx_test::LogCapture cap;
  set_voice_call_input_device("A", false);
  EXPECT_EQ(get_voice_call_input_device(), "A");
  set_voice_call_input_device("B", false);  // a device is set: kept
  EXPECT_EQ(get_voice_call_input_device(), "A");
  set_voice_call_input_device("A", true);  // unchanged: nothing logged
  EXPECT_EQ(cap.count("restart the audio service, freezing now..."), 1u);
  set_voice_call_input_device(std::nullopt, true);
  EXPECT_EQ(get_voice_call_input_device(), std::nullopt);
  EXPECT_EQ(cap.count("restart the audio service, freezing now..."), 2u);
}

}  // namespace
}  // namespace corvane::ipc
