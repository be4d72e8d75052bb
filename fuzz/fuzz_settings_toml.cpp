// The settings-file readers on hostile files: every record is loaded from the
// same fuzzed file (BOM, UTF-8 check, TOML parse, the record's tolerance
// rules). A record that loads must also be writable, and what is written
// must load back as the same record, or the next store would lose data.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "vyx_common/config_toml.hpp"
#include "vyx_common/local_config.hpp"
#include "vyx_common/settings_file.hpp"

using namespace vyx_common;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const std::string& fuzz_file() {
  static const std::string path = "/tmp/vyx-fuzz-settings-" + std::to_string(::getpid()) + ".toml";
  return path;
}

void write_input(const uint8_t* data, size_t size) {
  int fd = ::open(fuzz_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    check(n > 0);
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

// Writes the record and reads the text back as the store and the next load
// would.
template <class File>
File round_trip(const File& record) {
  TomlTable table;
  record.write_toml(table);
  auto text = render_toml(table);
  check(text.has_value());
  toml::table parsed;
  try {
    parsed = toml::parse(*text);
  } catch (const toml::parse_error&) {
    std::abort();
  }
  auto again = File::read_toml(parsed);
  check(again.has_value());
  return std::move(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  write_input(data, size);

  ConfigFile config = load_settings_file<ConfigFile>(fuzz_file());
  check(round_trip(config).value == config.value);

  Config2File config2 = load_settings_file<Config2File>(fuzz_file());
  check(round_trip(config2).value == config2.value);

  UserLocalConfig local = load_settings_file<UserLocalConfig>(fuzz_file());
  check(round_trip(local) == local);
  return 0;
}
