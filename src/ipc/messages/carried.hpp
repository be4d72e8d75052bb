// Types that Data messages carry but that belong to other modules.
// TEMPORARY stand-ins until the settings records and FS land.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vyx_common/json/codec.hpp"

namespace corvane {
struct Socks5Server {
  std::string proxy, username, password;
  friend bool operator==(const Socks5Server&, const Socks5Server&) = default;
};
struct Config {
  std::string id;
  friend bool operator==(const Config&, const Config&) = default;
};
struct Config2 {
  std::string rendezvous_server;
  friend bool operator==(const Config2&, const Config2&) = default;
};
struct FS {
  int x = 0;
  friend bool operator==(const FS&, const FS&) = default;
};
// Reference-counted immutable bytes; a hold is released with its holder.
using SharedBytes = vyx_common::json::SharedBytes;
}  // namespace corvane
