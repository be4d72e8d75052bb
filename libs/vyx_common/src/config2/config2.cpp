/*
 * Keeps one process-wide Config2 record and carries it between memory and the settings file with
 * suffix 2. The proxy password and unlock PIN are opened when global_config2 first builds the
 * record, and store_config2 encrypts them again on a copy. Installing a whole new record first
 * checks that its file would stay within the size a load accepts; the FitsFileChecked overload
 * leaves that check to its caller.
 */
#include "vyx_common/config2.hpp"

#include <atomic>

#include "vyx_common/config_toml.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/settings_file.hpp"

namespace vyx_common {
namespace {

std::atomic<uint64_t> stores{0};

Config2 init_global_config2() {
  Config2 c = load_config2();
  bool needs_sealing = false;
  if (c.socks) {
    OpenedText pw = decrypt_stored_text(c.socks->password);
    needs_sealing |= pw.should_seal;
    c.socks->password = std::move(pw.text);
  }
  OpenedText pin = decrypt_stored_text(c.unlock_pin);
  needs_sealing |= pin.should_seal;
  c.unlock_pin = std::move(pin.text);
  // store_config2 works on its argument and the file, not on global_config2(), whose static
  // initializer is still running at this point.
  if (needs_sealing) store_config2(c);
  return c;
}

}  // namespace

Config2 load_config2() { return std::move(load_settings_file<Config2File>(settings_file_path("2")).value); }

void store_config2(const Config2& config) {
  // The secrets are replaced by their encrypted form below, so this happens on a copy and the
  // caller's record stays readable.
  Config2 copy = clone_config2(config);
  Config2 file = load_config2();
  if (copy.socks) {
    // The view points into file, which must therefore outlive the call below; without stored proxy
    // settings the comparison text is empty.
    std::string_view stored = file.socks ? std::string_view(file.socks->password) : std::string_view();
    copy.socks->password = encrypt_field_unless_unchanged(copy.socks->password, stored);
  }
  copy.unlock_pin = encrypt_field_unless_unchanged(copy.unlock_pin, file.unlock_pin);
  store_settings_file("2", Config2File{std::move(copy)});
  stores.fetch_add(1);
}

uint64_t config2_store_count() { return stores.load(); }

GlobalRecord<Config2>& global_config2() {
  // The record is allocated once and never deleted, so code running during static destruction can
  // still use it.
  static auto* record = [] {
    auto* r = new GlobalRecord<Config2>();
    r->value = init_global_config2();
    return r;
  }();
  return *record;
}

void init_global_records() {
  (void)global_config();
  (void)global_config2();
  wait_key_pair_stores();
}

void commit_global_config2(GlobalRecord<Config2>& g) { commit_record(g, store_config2); }

bool commit_global_config2(GlobalRecord<Config2>& g, Config2 next) {
  // Checked before the move, so a refusal leaves g.value as it was and stores nothing.
  if (!config2_fits_file(next)) return false;
  g.value = std::move(next);
  commit_global_config2(g);
  return true;
}

bool config2_fits_file(const Config2& config) {
  // As config_fits_file: lengths first, the texts measured only near the cap.
  if (config2_file_size_bound(config) <= kMaxSettingsFileBytes) return true;
  return settings_size_fits("2", config2_file_size(config));
}

Config2 config2_snapshot() { return read_global_config2([](const Config2& c) { return c; }); }

RecordState<Config2> config2_state() { return record_state(global_config2()); }

uint64_t config2_generation() { return global_config2().generation.load(); }

std::optional<RecordState<Config2>> install_config2(Config2 config) {
  if (!config2_fits_file(config)) return std::nullopt;
  return install_config2(std::move(config), FitsFileChecked{});
}

std::optional<RecordState<Config2>> install_config2(Config2&& config, FitsFileChecked) {
  return install_record(global_config2(), std::move(config));
}

void store_config2_state(const RecordState<Config2>& state) { store_record_state(global_config2(), state, store_config2); }

bool replace_config2(Config2 config) {
  return replace_record(
      std::move(config), [](Config2 c) { return install_config2(std::move(c)); }, store_config2_state);
}

}  // namespace vyx_common
