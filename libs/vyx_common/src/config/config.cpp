/*
 * Keeps the process-wide configuration and its settings file in step, with the id in plain in
 * memory and sealed on disk. Loading reads the file and opens the sealed fields once, on the first
 * use of the global record; storing works the other way on a copy, so callers keep their plain
 * values. Replacing the configuration installs it in the global record first and writes the file
 * after that. Records too large for the file are turned away before they are installed.
 */
#include "vyx_common/config.hpp"

#include <fmt/format.h>

#include <atomic>

#include "vyx_common/config_toml.hpp"
#include "vyx_common/escaped_text.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/password_security.hpp"
#include "vyx_common/settings_file.hpp"

namespace vyx_common {
namespace {

constexpr std::string_view kTarget = "vyx_common::config";
std::atomic<uint64_t> stores{0};

Config init_global_config() {
  Config c = load_config();
  // This opens the password inside c as well as checking it; a failure is only logged and loading
  // goes on.
  if (auto valid = validate_permanent_password_storage(c); !valid)
    LOG_ERROR(kTarget, "Failed to validate or decrypt permanent password storage: {}", valid.error());

  OpenedText id = decrypt_stored_text(c.enc_id);
  // The sealed id wins over a plain one. Without a sealed id, a plain id counts only if it does
  // not itself open as sealed text; anything else gets a new id.
  if (id.opened) {
    c.id = std::move(id.text);
  } else if (c.enc_id.empty() && !c.id.empty() && !decrypt_stored_text(c.id).opened) {
    // A plain id from an older file: keep it and seal it into the file.
    store_config(c);
  } else {
    LOG_WARN(kTarget, "ID is invalid, generating new one");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto fresh = generate_auto_id()) {
        c.id = std::move(*fresh);
        // store_config seals its own copy, so c keeps the plain id for the caller.
        store_config(c);
        break;
      }
      LOG_ERROR(kTarget, "Failed to generate new id");
    }
  }
  return c;
}

}  // namespace

// Password and key pair are replaced by a marker, but id and salt appear in the text as they are.
std::string debug_config(const Config& c) {
  std::string confirmed;
  for (const auto& [k, v] : c.keys_confirmed) {
    if (!confirmed.empty()) confirmed += ", ";
    confirmed += quote_text(k) + ": " + (v ? "true" : "false");
  }
  return fmt::format(
      "Config {{ id: {}, enc_id: {}, password: <hidden>, salt: {}, key_pair: <hidden>, key_confirmed: {}, "
      "keys_confirmed: {{{}}} }}",
      quote_text(c.id), quote_text(c.enc_id), quote_text(c.salt), c.key_confirmed, confirmed);
}

Config load_config() {
  Config c = std::move(load_settings_file<ConfigFile>(settings_file_path("")).value);
  // The level is tested first so that the debug text is built only when it will be logged.
  if (log::target(kTarget).should_log(spdlog::level::trace)) LOG_TRACE(kTarget, "{}", debug_config(c));
  return c;
}

void store_config(const Config& config) {
  Config copy = clone_config(config);
  // Validation may replace a sealed password in the copy by its opened text, which is why the
  // sealing step comes after it.
  if (auto valid = validate_permanent_password_storage(copy); !valid) {
    LOG_ERROR(kTarget, "Clearing invalid permanent password storage before storing config: {}", valid.error());
    // Password and salt go together; the rest of the record is still stored.
    copy.password.wipe();
    copy.salt.clear();
  } else if (!copy.password.empty() && !parse_hashed_password_storage(copy.password)) {
    // The file is read again because the password must be compared with its stored form, which the
    // record in memory need not hold.
    Config file = load_config();
    copy.password = encrypt_field_unless_unchanged(copy.password, file.password);
  }
  OpenedText id = decrypt_stored_text(copy.enc_id);
  // An enc_id that still opens to the current id is kept, so it is sealed anew only when the id
  // changed. This must come before the plain id is cleared, or the empty text would be sealed.
  if (!id.opened || id.text != copy.id) copy.enc_id = encrypt_stored_text(copy.id, kSealedFieldMaxChars);
  copy.id.clear();
  store_settings_file("", ConfigFile{std::move(copy)});
  stores.fetch_add(1);
}

uint64_t config_store_count() { return stores.load(); }

GlobalRecord<Config>& global_config() {
  // Never destroyed: detached key-pair threads may still store at exit.
  static auto* record = [] {
    // The first caller runs the load while others wait on the static's initialisation. Nothing
    // called from init_global_config may come back here, as re-entering that initialisation is
    // undefined.
    auto* r = new GlobalRecord<Config>();
    r->value = init_global_config();
    return r;
  }();
  return *record;
}

void commit_global_config(GlobalRecord<Config>& g) { commit_record(g, store_config); }

bool commit_global_config(GlobalRecord<Config>& g, Config next) {
  // Tested before the move, so a refused record leaves g as it was.
  if (!config_fits_file(next)) return false;
  g.value = std::move(next);
  commit_global_config(g);
  return true;
}

bool config_fits_file(const Config& config) {
  // Lengths alone show that almost every record fits; the texts are
  // measured only near the cap. Nothing is rendered: the record holds
  // secrets in plain.
  if (config_file_size_bound(config) <= kMaxSettingsFileBytes) return true;
  return settings_size_fits("", config_file_size(config));
}

Config config_snapshot() { return read_global_config([](const Config& c) { return c; }); }

RecordState<Config> config_state() { return record_state(global_config()); }

uint64_t config_generation() { return global_config().generation.load(); }

std::optional<RecordState<Config>> install_config(Config config) {
  if (!config_fits_file(config)) return std::nullopt;
  // The tag picks the overload that skips the size check just made; callers using it directly
  // vouch for the size themselves.
  return install_config(std::move(config), FitsFileChecked{});
}

std::optional<RecordState<Config>> install_config(Config&& config, FitsFileChecked) {
  return install_record(global_config(), std::move(config));
}

void store_config_state(const RecordState<Config>& state) {
  auto& g = global_config();
  store_record_state(g, state, store_config);
  // key_pair_cache only once the file holds the pair and global_config is
  // released; the pair in force may be a later one than the state's.
  KeyPair current = read_global_config([](const Config& c) { return c.key_pair; });
  if (invalidate_key_pair_cache_unless(current)) LOG_INFO(kTarget, "key pair cache invalidated");
}

bool replace_config(Config config) {
  return replace_record(
      std::move(config), [](Config c) { return install_config(std::move(c)); }, store_config_state);
}

// Success does not mean sealed: texts of at most one character, and texts that neither decryption
// recognises, pass unchanged as plain passwords. Only the branch for the "00" prefix rewrites
// config.password.
std::expected<void, std::string> validate_permanent_password_storage(Config& config) {
  SecretText& storage = config.password;
  if (storage.size() <= 1) return {};
  if (std::string_view(storage).starts_with("00")) {
    OpenedText opened = decrypt_stored_text(storage);
    if (opened.opened) {
      storage = std::move(opened.text);
      return {};
    }
    // With should_seal set, the text is taken for a plain password that happens to begin with "00"
    // and is kept.
    if (!opened.should_seal) return std::unexpected(std::string("Invalid permanent password encrypted hash storage"));
    return {};
  }
  OpenedPasswordStorage inner = decrypt_password_storage_v1(storage);
  if (!inner.opened) return {};
  std::expected<void, std::string> result;
  if (config.salt.empty()) {
    result = std::unexpected(std::string("Permanent password hash storage requires a non-empty salt"));
  } else {
    bool ok = false;
    if (inner.text.size() >= 2 && inner.text.starts_with("00")) {
      // The inner text must be "00" followed by base64 of exactly 32 bytes; a digest of 31 bytes,
      // or text that does not decode, is refused.
      auto digest = base64_decode_original(std::string_view(inner.text).substr(2));
      ok = digest && digest->size() == 32;
    }
    if (!ok) result = std::unexpected(std::string("Invalid permanent password encrypted hash storage"));
  }
  // Once the storage has opened, every outcome is gathered in result instead of returning early,
  // so the opened hash is wiped on failure too. The storage itself stays in its sealed form.
  wipe_secret(inner.text);
  return result;
}

}  // namespace vyx_common
