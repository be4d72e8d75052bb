// Snapshots, replacements, key-pair lookups, sealing and option sets from
// many threads at once: no deadlock, and the files end up as the records in
// memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "records_fixture.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_test/watchdog.hpp"

using namespace vyx_common;
using vyx_test::RecordsTest;

TEST_F(RecordsTest, ConcurrentUseOfBothRecords) {
  write_file("2", "unlock_pin = '1111'\n");
  constexpr int kRounds = 40;
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  {
    // The watchdog lives in the same block as the joins, so its 120 seconds cover the threads and
    // not the checks that follow.
    vyx_test::Watchdog dog(std::chrono::seconds(120));
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Config c = config_snapshot();
        Config2 c2 = config2_snapshot();
        if (c.id.empty()) ++bad;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Snapshot, edit and replace are separate steps, so another thread's change can land
        // between them. Which values win depends on timing, and the checks at the end therefore
        // compare file with memory instead of expecting fixed values.
        Config c = config_snapshot();
        c.keys_confirmed["k" + std::to_string(i % 3)] = i % 2 == 0;
        // Rounds 0, 10, 20 and 30 bring a new pair. Both halves hold one byte, so these pairs
        // never give the reader below an empty secret key.
        if (i % 10 == 0) c.key_pair = KeyPair({uint8_t(i)}, {uint8_t(i + 1)});
        replace_config(std::move(c));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i)
        if (config_key_pair().secret_key.empty()) ++bad;
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        config2_set_option("opt" + std::to_string(i % 4), std::to_string(i));
        config2_options();
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Config2 c2 = config2_snapshot();
        c2.unlock_pin = std::to_string(1000 + i % 5);
        // The port changes every round and the password alternates between pw0 and pw1, so no
        // replacement equals the one before it.
        c2.socks = Socks5Server("socks5://h:" + std::to_string(i), "u", "pw" + std::to_string(i % 2));
        replace_config2(std::move(c2));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::string value = "v" + std::to_string(i);
        if (decrypt_stored_text(encrypt_stored_text(value, 128)).text != value) ++bad;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) config_set_key_confirmed(i % 2 == 0);
    });
    // Joined before the block ends: the threads capture `bad` by reference, and its count is final
    // only once they have all stopped.
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(bad.load(), 0);

  // Let a detached key-pair store (if one was started) finish.
  for (int i = 0; i < 200 && load_config().key_pair.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  Config mem = config_snapshot();
  Config file = load_config();
  // The file holds the id encrypted and memory holds it plain, so it is decrypted before
  // comparing. The pin and the proxy password below need the same.
  EXPECT_EQ(decrypt_stored_text(file.enc_id).text, mem.id);
  EXPECT_EQ(file.key_pair, mem.key_pair);
  EXPECT_EQ(file.key_confirmed, mem.key_confirmed);
  EXPECT_EQ(file.keys_confirmed, mem.keys_confirmed);

  Config2 mem2 = config2_snapshot();
  Config2 file2 = load_config2();
  EXPECT_EQ(decrypt_stored_text(file2.unlock_pin).text, mem2.unlock_pin);
  // Fatal on failure, because the next lines dereference both optionals.
  ASSERT_TRUE(file2.socks && mem2.socks);
  EXPECT_EQ(decrypt_stored_text(file2.socks->password).text, mem2.socks->password);
  EXPECT_EQ(file2.socks->proxy, mem2.socks->proxy);
  EXPECT_EQ(file2.options, mem2.options);
}
