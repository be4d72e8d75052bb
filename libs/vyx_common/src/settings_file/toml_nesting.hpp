// How deep a TOML text nests, found before it is parsed: toml++ builds (and
// tears down) its tables recursively, and it bounds only the nesting of
// arrays and inline tables, not dotted keys or table headers, so a small
// file of a.a.a... keys would overflow the stack.
#pragma once

#include <cstddef>
#include <string_view>

namespace vyx_common {

// The settings records nest at most three levels (Config's key_pair: a key
// holding an array of byte arrays; socks and options: a table of values).
// Eight times that leaves room for hand-edited files and newer fields while
// keeping every recursion over the parsed tree a few dozen frames deep.
inline constexpr size_t kMaxTomlNesting = 24;

// Whether no key, table header, array or inline table of `text` lies deeper
// than `limit` levels. A level is one key segment (a.b = 1 is two deep,
// [a.b] puts its keys two deep, [[a]] one more for the array), one array
// or one inline table. One pass, no recursion; strings and comments are
// skipped, so dots and brackets inside them count for nothing. Only as
// exact as the nesting of a valid text needs: for a text toml++ would refuse
// anyway the answer only has to be bounded.
bool toml_nesting_within(std::string_view text, size_t limit = kMaxTomlNesting);

}  // namespace vyx_common
