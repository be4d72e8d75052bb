#include "settings_file/toml_nesting.hpp"

#include <algorithm>
#include <vector>

namespace vyx_common {
namespace {

// The index just after the string that starts at t[i] (a quote). Basic
// strings ("...", """...""") have backslash escapes, literal ones do not; a
// multi-line string may end in up to two more quotes that belong to it. An
// unterminated string ends at the end of its line (or of the text): toml++
// refuses it there.
size_t skip_string(std::string_view t, size_t i) {
  const char quote = t[i];
  const bool basic = quote == '"';
  const char triple[] = {quote, quote, quote};
  const std::string_view closing(triple, 3);
  if (t.substr(i, 3) == closing) {
    for (i += 3; i < t.size();) {
      if (basic && t[i] == '\\') {
        i += 2;
      } else if (t.substr(i, 3) == closing) {
        i += 3;
        for (int extra = 0; extra < 2 && i < t.size() && t[i] == quote; ++extra) ++i;
        return i;
      } else {
        ++i;
      }
    }
    return t.size();
  }
  for (++i; i < t.size() && t[i] != '\n';) {
    if (basic && t[i] == '\\') {
      i += 2;
    } else if (t[i] == quote) {
      return i + 1;
    } else {
      ++i;
    }
  }
  return std::min(i, t.size());
}

}  // namespace

bool toml_nesting_within(std::string_view t, size_t limit) {
  // An open array or inline table and the depth of the value it is.
  struct Container {
    bool inline_table;
    size_t depth;
  };
  std::vector<Container> open;  // never more than `limit`
  size_t header = 0;            // depth of the table the top-level keys go into
  bool in_key = true;           // reading a key, else a value
  size_t segments = 1;          // of the key being read
  size_t value_depth = 0;       // of the value being read
  for (size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_string(t, i);
      continue;
    }
    if (c == '\n') {
      if (open.empty()) {
        in_key = true;
        segments = 1;
      }
      ++i;
      continue;
    }
    if (in_key) {
      if (c == '[' && open.empty()) {
        // [a.b] or [[a.b]]; the closing brackets are passed over as key text.
        size_t depth = 1;
        if (++i < t.size() && t[i] == '[') {
          ++depth;
          ++i;
        }
        while (i < t.size() && t[i] != ']' && t[i] != '\n') {
          if (t[i] == '"' || t[i] == '\'') {
            i = skip_string(t, i);
            continue;
          }
          if (t[i] == '.') ++depth;
          ++i;
        }
        if (depth > limit) return false;
        header = depth;
        continue;
      }
      if (c == '.') {
        ++segments;
      } else if (c == '=') {
        value_depth = (open.empty() ? header : open.back().depth) + segments;
        if (value_depth > limit) return false;
        in_key = false;
        segments = 1;
      } else if (c == '}' && !open.empty() && open.back().inline_table) {
        open.pop_back();  // {} or a trailing comma: the enclosing value goes on
        in_key = false;
      }
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (value_depth >= limit) return false;
      open.push_back({c == '{', value_depth});
      if (c == '{') {
        in_key = true;
        segments = 1;
      } else {
        ++value_depth;
      }
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
    } else if (c == ',' && !open.empty()) {
      if (open.back().inline_table) {
        in_key = true;
        segments = 1;
      } else {
        value_depth = open.back().depth + 1;
      }
    }
    ++i;
  }
  return true;
}

}  // namespace vyx_common
