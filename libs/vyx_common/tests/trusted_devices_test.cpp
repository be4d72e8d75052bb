#include "vyx_common/trusted_devices.hpp"

#include "records_fixture.hpp"
#include "store_counter.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/platform.hpp"
#include "vyx_test/log_capture.hpp"

#include <gtest/gtest.h>

using namespace vyx_common;
using vyx_test::StoreCounter;

class TrustedDevices : public vyx_test::RecordsTest {};

namespace {

constexpr int64_t kNow = 1'800'000'000'123;

void fix_clock(int64_t ms) {
  platform::hooks().system_now = [ms] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)); };
}

TrustedDevice device(uint8_t tag, int64_t time) {
  return {{tag, 0xff}, time, "id" + std::to_string(tag), "name", "Linux"};
}

// The list stored in Config2, opened.
std::optional<std::vector<TrustedDevice>> stored_list() {
  auto opened = decrypt_stored_text(config2_snapshot().trusted_devices);
  if (!opened.opened) return std::nullopt;
  return trusted_devices_from_json(opened.text);
}

// Puts a trusted-device text into the Config2 file before first use.
void store_raw_list(std::string sealed) {
  Config2 c;
  c.trusted_devices = std::move(sealed);
  store_config2(c);
}

}  // namespace

TEST_F(TrustedDevices, SetStoresSealedListAndCaches) {
  fix_clock(kNow);
  StoreCounter stores(settings_file_path("2"));
  set_trusted_devices({});
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(decrypt_stored_text(config2_snapshot().trusted_devices).text, "[]");
  EXPECT_TRUE(config2_trusted_devices().empty());

  std::vector<TrustedDevice> list = {device(1, kNow - kTrustPeriodMs - 1), device(2, kNow - kTrustPeriodMs),
                                     device(3, kNow)};
  set_trusted_devices(list);
  EXPECT_EQ(stores.take(), 1);
  std::vector<TrustedDevice> want = {list[1], list[2]};
  EXPECT_EQ(stored_list(), want);
  EXPECT_EQ(config2_trusted_devices(), want);
  EXPECT_EQ(trusted_devices_json(), trusted_devices_to_json(want));
  EXPECT_EQ(load_config2().trusted_devices, config2_snapshot().trusted_devices);
}

TEST_F(TrustedDevices, SizeLimitAtOneMebibyte) {
  fix_clock(kNow);
  auto sized = [](size_t bytes) {
    TrustedDevice d = device(1, kNow);
    d.name.clear();
    d.name.assign(bytes - trusted_devices_to_json({d}).size(), 'a');
    return std::vector<TrustedDevice>{d};
  };
  auto exact = sized(kMaxTrustedDevicesJson);
  ASSERT_EQ(trusted_devices_to_json(exact).size(), 1'048'576u);
  set_trusted_devices(exact);
  EXPECT_EQ(stored_list(), exact);

  vyx_test::LogCapture cap;
  StoreCounter stores(settings_file_path("2"));
  set_trusted_devices(sized(kMaxTrustedDevicesJson + 1));
  EXPECT_EQ(cap.count("Trusted devices too large: 1048577"), 1u);
  EXPECT_EQ(stores.take(), 0);
  EXPECT_EQ(stored_list(), exact);
  EXPECT_EQ(config2_trusted_devices(), exact);
}

TEST_F(TrustedDevices, FirstReadDropsExpiredAndRewritesOnce) {
  fix_clock(kNow);
  std::vector<TrustedDevice> list = {device(1, kNow - kTrustPeriodMs - 1), device(2, kNow)};
  store_raw_list(encrypt_stored_text(trusted_devices_to_json(list), kSealedTrustedDevicesMaxChars));
  StoreCounter stores(settings_file_path("2"));
  std::vector<TrustedDevice> want = {list[1]};
  EXPECT_EQ(config2_trusted_devices(), want);
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(stored_list(), want);
  EXPECT_EQ(config2_trusted_devices(), want);
  EXPECT_EQ(stores.take(), 0);
}

TEST_F(TrustedDevices, StringHwidIsWrittenBackAsNumbers) {
  fix_clock(kNow);
  std::string text = R"([{"platform":"p","hwid":"AB","time":)" + std::to_string(kNow) + R"(,"id":"i","name":"n","x":1}])";
  store_raw_list(encrypt_stored_text(text, kSealedTrustedDevicesMaxChars));
  StoreCounter stores(settings_file_path("2"));
  auto list = config2_trusted_devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].hwid, (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(stores.take(), 0);
  remove_trusted_devices({{'Z'}});
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(decrypt_stored_text(config2_snapshot().trusted_devices).text,
            R"([{"hwid":[65,66],"time":)" + std::to_string(kNow) + R"(,"id":"i","name":"n","platform":"p"}])");
}

TEST_F(TrustedDevices, MalformedStoredListReadsEmptyUntilReplaced) {
  fix_clock(kNow);
  std::string text = R"([[[1],5,"i","n","p"],[[2],5,"i","n"]])";
  std::string sealed = encrypt_stored_text(text, kSealedTrustedDevicesMaxChars);
  store_raw_list(sealed);
  StoreCounter stores(settings_file_path("2"));
  vyx_test::LogCapture cap;
  EXPECT_TRUE(config2_trusted_devices().empty());
  // Cached: a valid list put into the record behind the cache's back is not seen.
  update_global_config2([](Config2& c) {
    c.trusted_devices = encrypt_stored_text(trusted_devices_to_json({device(4, kNow)}), kSealedTrustedDevicesMaxChars);
    return false;
  });
  EXPECT_TRUE(config2_trusted_devices().empty());
  EXPECT_EQ(stores.take(), 0);
  EXPECT_TRUE(cap.lines().empty());
  set_trusted_devices({device(5, kNow)});
  EXPECT_EQ(config2_trusted_devices(), std::vector<TrustedDevice>{device(5, kNow)});
}

TEST_F(TrustedDevices, UnopenableStoredTextIsRetriedEachCall) {
  fix_clock(kNow);
  // Sealed on another machine: "00" + Base64 of 48 bytes that do not open.
  std::string foreign = "00" + base64_encode_original(std::vector<uint8_t>(48, 0x5a));
  store_raw_list(foreign);
  EXPECT_TRUE(config2_trusted_devices().empty());
  // Not cached: once the record holds a list that opens, it is read.
  std::vector<TrustedDevice> list = {device(6, kNow)};
  update_global_config2([&](Config2& c) {
    c.trusted_devices = encrypt_stored_text(trusted_devices_to_json(list), kSealedTrustedDevicesMaxChars);
    return false;
  });
  EXPECT_EQ(config2_trusted_devices(), list);
}

TEST_F(TrustedDevices, RemoveKeepsOrderAndAlwaysStores) {
  fix_clock(kNow);
  set_trusted_devices({device(1, kNow), device(2, kNow), device(3, kNow + 10), device(2, kNow)});
  StoreCounter stores(settings_file_path("2"));
  remove_trusted_devices({{2, 0xff}, {9}});
  EXPECT_EQ(stores.take(), 1);
  std::vector<TrustedDevice> want = {device(1, kNow), device(3, kNow + 10)};
  EXPECT_EQ(config2_trusted_devices(), want);
  // Nothing to remove: still stored, and entries expired meanwhile go.
  fix_clock(kNow + kTrustPeriodMs + 1);
  remove_trusted_devices({{42}});
  EXPECT_EQ(stores.take(), 1);
  EXPECT_EQ(stored_list(), std::vector<TrustedDevice>{device(3, kNow + 10)});
}

TEST_F(TrustedDevices, ReaderNeverOverwritesAListSetMeanwhile) {
  fix_clock(kNow);
  // The stored list holds an expired entry, so the first reader also rewrites it.
  std::vector<TrustedDevice> old_list = {device(1, kNow), device(2, 0)};
  store_raw_list(encrypt_stored_text(trusted_devices_to_json(old_list), kSealedTrustedDevicesMaxChars));
  std::vector<TrustedDevice> newer = {device(3, kNow)};
  // The reader asks the clock after it opened the stored text: set a newer
  // list at that moment, as another thread could.
  bool fired = false;
  platform::hooks().system_now = [&] {
    if (!fired) {
      fired = true;
      set_trusted_devices(newer);
    }
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNow));
  };
  EXPECT_EQ(config2_trusted_devices(), newer);
  EXPECT_TRUE(fired);
  EXPECT_EQ(stored_list(), newer);
  EXPECT_EQ(config2_trusted_devices(), newer);
}
