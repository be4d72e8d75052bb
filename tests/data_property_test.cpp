// Property: whatever text decodes to a message writes back to a text that
// decodes to the same message and writes identically. Inputs are the sample
// messages in several forms with random edits.
#include "data_samples.hpp"
#include "ipc/messages/data_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace corvane::ipc::messages {
namespace {

bool non_finite_cursor(const Data& d) {
  auto* w = std::get_if<data::Whiteboard>(&d);
  if (!w) return false;
  auto* c = std::get_if<Cursor>(&w->value.second);
  return c && (!std::isfinite(c->x) || !std::isfinite(c->y));
}

std::string mutate(std::string s, std::mt19937& rng) {
  static const std::string pieces[] = {"0", "-1", "null", "true", "\"", "{", "}", "[", "]", ",", ":", "1e39",
                                       "\"t\"", "\"c\"", "\"Close\"", "\\u0041", "18446744073709551616", " "};
  int edits = 1 + rng() % 2;
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = rng() % s.size();
    switch (rng() % 4) {
      case 0: s.erase(at, 1 + rng() % 3); break;
      case 1: s.insert(at, pieces[rng() % std::size(pieces)]); break;
      case 2: s[at] = static_cast<char>(' ' + rng() % 95); break;
      default: {
        size_t b = rng() % s.size();
        std::swap(s[at], s[b]);
      }
    }
  }
  return s;
}

TEST(DataProperty, DecodeWriteDecodeIsStable) {
  std::mt19937 rng(20261221);
  auto samples = test::samples();
  size_t decoded = 0, total = 0;
  for (int round = 0; round < 300; ++round) {
    for (const auto& s : samples) {
      std::string text = mutate(s.text, rng);
      if (round % 3 == 0) {
        // The same edit on the content-first form.
        auto c = s.text.find(",\"c\":");
        if (c != std::string::npos) {
          std::string name = s.text.substr(5, c - 5);
          text = mutate("{\"c\":" + s.text.substr(c + 5, s.text.size() - c - 6) + ",\"t\":" + name + "}", rng);
        }
      }
      ++total;
      auto first = read_data_from_json(text);
      if (!first) continue;
      ++decoded;
      std::string written = write_data(*first);
      auto second = read_data_from_json(written);
      if (!second) {
        EXPECT_TRUE(non_finite_cursor(*first)) << text << " -> " << written << ": " << second.error().message;
        continue;
      }
      EXPECT_TRUE(*second == *first) << text << " -> " << written;
      EXPECT_EQ(write_data(*second), written) << text;
    }
  }
  // Enough edits must stay readable for the property to say something.
  EXPECT_GT(decoded, total / 50);
}

}  // namespace
}  // namespace corvane::ipc::messages
