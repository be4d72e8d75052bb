// Loading and storing settings records, each in a TOML file of its own in
// the settings directory (see paths.hpp for the names).
//
// How a record type plugs in: it brings a TOML reader, a TOML writer and
// its defaults.
//
//   struct Greeting {
//     std::string text = "hello";   // the defaults: a value-initialised record,
//     int64_t count = 0;            // or a static `Greeting defaults()` if present
//
//     // Reader: the parsed top-level table. An error makes the whole load
//     // fail as "Bad TOML data" (its text is not logged); tolerate wrong
//     // values field by field where the record allows that.
//     static std::expected<Greeting, std::string> read_toml(const toml::table& t) {
//       Greeting g;
//       if (auto v = t["text"].value<std::string>()) g.text = *v;
//       if (auto v = t["count"].value<int64_t>()) g.count = *v;
//       return g;
//     }
//     // Writer: add the fields in declaration order; tables may be added
//     // anywhere, they are written after the plain values.
//     void write_toml(vyx_common::TomlTable& out) const {
//       out.add("text", text).add("count", count);
//     }
//   };
//
//   Greeting g = load_settings_file<Greeting>(settings_file_path("_greeting"));
//   store_settings_file("_greeting", g);
#pragma once

#include "vyx_common/log.hpp"
#include "vyx_common/paths.hpp"
#include "vyx_common/toml_writer.hpp"

#include <toml++/toml.h>

#include <concepts>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vyx_common {

enum class SettingsFileError {
  // load
  Open,     // "Failed to load configuration file"
  Read,     // "Failed to read configuration file" (also: not UTF-8)
  BadToml,  // "Bad TOML data" (syntax, or the record's reader refused)
  // store
  BadDirectory,    // "Bad configuration directory: " + quoted path + " is a root or prefix"
  CreateDir,       // "Failed to create directory"
  Serialize,       // "Failed to serialize configuration data into TOML"
  OpenTemp,        // "Failed to open configuration file"
  SetPermissions,  // "Failed to set configuration file permissions"
  Write,           // "Failed to write configuration file" (also: flush, rename)
  TooLarge,        // "Configuration text too large to be read back" (logged with its size and the cap)
};

// The log text of an error; `path` only matters for BadDirectory.
std::string settings_file_error_text(SettingsFileError e, const std::filesystem::path& path = {});

template <class R>
concept SettingsRecord = requires(const R& r, const toml::table& t, TomlTable& out) {
  { R::read_toml(t) } -> std::convertible_to<std::expected<R, std::string>>;
  { r.write_toml(out) };
} && (std::default_initializable<R> || requires {
  { R::defaults() } -> std::convertible_to<R>;
});

template <SettingsRecord R>
R settings_record_defaults() {
  if constexpr (requires { R::defaults(); }) return R::defaults();
  else return R{};
}

// The largest settings file read: the biggest legitimate record (with the
// 1 MiB trusted-device list) is far below it. Store and load agree on it: a
// record whose file would be larger is refused before it is adopted
// (config_fits_file, config2_fits_file), and a text above it is never
// written.
inline constexpr size_t kMaxSettingsFileBytes = 8u << 20;

namespace detail {
// The file's top-level table; nullopt for a missing file (silently) and for
// a file that cannot be opened, read or parsed (logged here).
std::optional<toml::table> read_settings_table(const std::filesystem::path& path);
void log_load_failure(const std::filesystem::path& path, SettingsFileError e);
// The atomic store of already rendered text (or the reason it could not be
// rendered); logs its failure.
void store_settings_text(std::string_view suffix, const std::expected<std::string, std::string>& text);
// A new temporary file beside `target` in `dir`, the descriptor of its
// directory (mode 0600, never a planted name), its path in `tmp`; -1 with
// errno set on failure.
int create_temp_file(int dir, const std::filesystem::path& target, std::filesystem::path& tmp);
}  // namespace detail

// Never fails: a missing file gives the defaults silently; a file that
// cannot be opened, read or parsed, that is not root's or the effective
// user's alone (detail::private_file), or that the record's reader refuses,
// gives the defaults and one error line "Failed to load config '<path>': <kind>".
template <SettingsRecord R>
R load_settings_file(const std::filesystem::path& path) {
  auto table = detail::read_settings_table(path);
  if (!table) return settings_record_defaults<R>();
  std::expected<R, std::string> record = R::read_toml(*table);
  if (!record) {
    detail::log_load_failure(path, SettingsFileError::BadToml);
    return settings_record_defaults<R>();
  }
  return std::move(*record);
}

// Writes the record to settings_file_path(suffix) through a temporary file
// beside it (mode 0600, flushed) and a rename. Never reports to the caller:
// a failure is one error line "Failed to store <suffix> config: <kind>".
// A text longer than kMaxSettingsFileBytes is not written (TooLarge, logged
// as "... its text takes N bytes, more than the M a load reads"): the old
// file, which a load can read, stays.
template <SettingsRecord R>
void store_settings_file(std::string_view suffix, const R& record) {
  TomlTable table;
  record.write_toml(table);
  detail::store_settings_text(suffix, render_toml(table));
}

}  // namespace vyx_common
