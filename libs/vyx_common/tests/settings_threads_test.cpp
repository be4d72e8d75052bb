// Passwords, trusted devices, options and the key pair from many threads at
// once: the lock order (global_config, global_config2, trusted_devices_cache;
// no record lock under key_pair_cache) must hold on every path.
#include "records_fixture.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/local_config.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/permanent_password.hpp"
#include "vyx_common/rendezvous_server.hpp"
#include "vyx_common/temporary_password.hpp"
#include "vyx_common/trusted_devices.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vyx_common;

class SettingsThreads : public vyx_test::RecordsTest {};

// Six threads run 40 rounds each against the same records. The order of their steps is open, so
// the end compares memory with the files instead of expecting fixed values.
TEST_F(SettingsThreads, PasswordsDevicesOptionsAndKeyPairTogether) {
  constexpr int kRounds = 40;
  std::atomic<int> failures = 0;
  auto device = [](int i) {
    // The largest time does not expire, so a device leaves the list only by being removed or
    // replaced.
    return TrustedDevice{{static_cast<uint8_t>(i)}, std::numeric_limits<int64_t>::max(), std::to_string(i), "n", "p"};
  };
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // Rounds 4, 9 and so on up to 39 pass an empty password. The last round is one of them, so the
    // stored password may be empty at the end.
    for (int i = 0; i < kRounds; ++i)
      if (!set_permanent_password(i % 5 == 4 ? "" : "pw" + std::to_string(i))) ++failures;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) set_trusted_devices({device(i), device(i + 1)});
  });
  threads.emplace_back([&] {
    // The device removed here may not have been added yet by the thread above, or may be added
    // again later.
    for (int i = 0; i < kRounds; ++i) {
      remove_trusted_devices({{static_cast<uint8_t>(i)}});
      trusted_devices_json();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      config2_set_option("approve-mode", i % 2 ? "password" : "click");
      config2_option("approve-mode");
      config2_set_serial(i);
      record_server_latency("10.0.0." + std::to_string(i % 7), 100 - i);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (config_key_pair().public_key.size() != 32) ++failures;
      config_salt();
      permanent_password_is_set();
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      refresh_temporary_password();
      allow_hide_connection_window();
      config2_socks();
      rendezvous_server_address();
      local_set_option("theme", i % 2 ? "dark" : "light");
    }
  });
  // A broken lock order may show as a hang here, not as a failed check. After the join these
  // threads change nothing more, so the comparisons below do not depend on timing.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);

  // Every file holds what memory holds.
  Config2 file2 = load_config2();
  Config2 mem2 = config2_snapshot();
  EXPECT_EQ(file2.options, mem2.options);
  EXPECT_EQ(file2.serial, mem2.serial);
  EXPECT_EQ(file2.rendezvous_server, mem2.rendezvous_server);
  EXPECT_EQ(file2.trusted_devices, mem2.trusted_devices);
  auto opened = decrypt_stored_text(mem2.trusted_devices);
  ASSERT_TRUE(opened.opened);
  // The record keeps the device list as encrypted text; once opened and parsed, it must equal the
  // list that config2_trusted_devices returns.
  EXPECT_EQ(trusted_devices_from_json(opened.text), config2_trusted_devices());
  auto [storage, salt] = permanent_password_storage_and_salt();
  Config file = load_config();
  EXPECT_EQ(file.salt, salt);
  if (!storage.empty()) {
    EXPECT_EQ(file.password, storage);
  }
}
