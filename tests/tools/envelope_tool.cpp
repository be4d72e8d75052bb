// envelope_tool: reads lines of hexadecimal bytes (spaces allowed) from
// standard input and prints, for each line, the lowercase hex without spaces
// of the envelope written back from the one parsed from those bytes, or the
// word "error" when the line does not parse (or is not hex).
#include <iostream>
#include <optional>
#include <string>

#include "vyx_common/rendezvous_envelope.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<vyx_common::EnvelopeBytes> parse_hex(const std::string& line) {
  vyx_common::EnvelopeBytes out;
  int high = -1;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return std::nullopt;
  return out;
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    auto bytes = parse_hex(line);
    std::optional<vyx_common::EnvelopeBytes> written;
    if (bytes) {
      if (auto envelope = vyx_common::parse_rendezvous_envelope(*bytes)) {
        if (auto w = vyx_common::write_rendezvous_envelope(*envelope)) written = std::move(*w);
      }
    }
    if (!written) {
      std::cout << "error\n";
      continue;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(written->size() * 2);
    for (uint8_t b : *written) {
      hex.push_back(kDigits[b >> 4]);
      hex.push_back(kDigits[b & 15]);
    }
    std::cout << hex << '\n';
  }
  return 0;
}
