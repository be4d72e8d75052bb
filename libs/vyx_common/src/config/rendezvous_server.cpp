/*
 * Splits a comma-separated server list and adds the default port to a server that names none.
 */
#include "vyx_common/rendezvous_server.hpp"

namespace vyx_common {

std::vector<std::string> split_server_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Pieces without a dot are dropped, empty ones included: "a.example,,local" gives only
    // "a.example".
    if (piece.find('.') != std::string_view::npos) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string with_default_rendezvous_port(std::string server) {
  if (server.find(':') == std::string::npos) server += ":" + std::to_string(kDefaultRendezvousPort);
  return server;
}

}  // namespace vyx_common
