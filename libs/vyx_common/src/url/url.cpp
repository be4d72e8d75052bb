// The basic URL parser of the WHATWG URL Standard without a base URL and
// without state overrides; the states and their names follow the standard,
// so each branch can be checked against it. Validation errors that the
// standard only reports (and does not fail on) are not reported here.
#include "vyx_common/url.hpp"

#include <algorithm>
#include <cstring>

namespace vyx_common::url {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// Valid only for characters that pass is_hex; 'F' is lowered to 'f' and gives 15.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return lower(c) - 'a' + 10;
}

// The sets of characters to escape in each part of a URL. Path is Query plus ? ` { and }, Userinfo
// adds the delimiters on top of Path, and SpecialQuery is Query plus the single quote.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  // Controls and non-ASCII bytes are escaped in each set. Returning here also keeps a zero byte
  // away from strchr, which would find it at the end of the set's string.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control: return false;
    case EncodeSet::Fragment: return std::strchr(" \"<>`", c) != nullptr;
    case EncodeSet::Query: return std::strchr(" \"#<>", c) != nullptr;
    case EncodeSet::SpecialQuery: return std::strchr(" \"#<>'", c) != nullptr;
    case EncodeSet::Path: return std::strchr(" \"#<>?`{}", c) != nullptr;
    case EncodeSet::Userinfo: return std::strchr(" \"#<>?`{}/:;=@[\\]^|", c) != nullptr;
  }
  return true;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes, such as %C3%A9. '%' is in
// none of the sets, so an escape already in the input passes through and is not escaped twice.
void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Decodes once only: "%2541" gives "%41". A '%' without two hex digits after it is copied
// unchanged.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

bool forbidden_host_code_point(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Applied after percent-decoding, so a '%' found here comes from a broken or doubled escape and is
// refused. Opaque hosts are not decoded and may contain it.
bool forbidden_domain_code_point(unsigned char c) {
  return forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// Compares exactly, so the scheme must already be in lower case, as the parser stores it. Special
// schemes treat a backslash like a slash and have their own host rules.
bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// Returns at least one part, so callers may use back() freely: an empty text gives one empty part
// and "a." gives "a" and an empty one. The parts point into s.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, "0x" hex or leading-zero octal.
// Values are capped just above 2^32, which fails every later range check.
std::optional<uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // Stays 0 when only the prefix was there, so "0x" on its own counts as the number 0.
  uint64_t value = 0;
  for (char c : in) {
    unsigned d;
    if (radix == 16 && is_hex(c)) d = static_cast<unsigned>(hex_value(c));
    else if (radix == 10 && is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7') d = static_cast<unsigned>(c - '0');
    else return std::nullopt;
    value = value * radix + d;
    // With the cap at 2^33, the next step is at most 2^33 * 16 + 15, so no run of digits can
    // overflow 64 bits. The largest limit in parse_ipv4 is 2^32, which a capped value exceeds.
    if (value > (uint64_t{1} << 33)) value = uint64_t{1} << 33;
  }
  return value;
}

// Decides whether a host must be an IPv4 address. "foo.09" counts because its last part is all
// digits, although 09 is no octal number; parse_ipv4 then refuses it, so such a host is an error
// and not a domain.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  // all_of is true for an empty range, so the emptiness test is needed for hosts such as "a..".
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts. Those before the last give one byte each and the last fills all the
// remaining bytes, so "1.2.3" means 1.2.0.3.
std::expected<uint32_t, UrlError> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(UrlError::InvalidIpv4Address);
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::unexpected(UrlError::InvalidIpv4Address);
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(UrlError::InvalidIpv4Address);
  // For "127.1" there are two parts, so the limit is 1 << 24. The last part, 1, is below it, and
  // adding 127 << 24 gives 0x7F000001, that is 127.0.0.1.
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(UrlError::InvalidIpv4Address);
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(ipv4);
}

// piece is the index of the next 16-bit group to fill, and compress the index just after the "::",
// or -1 while none was seen. Groups after the "::" are first stored right behind it and moved to
// the end once their number is known.
std::expected<Ipv6Host, UrlError> parse_ipv6(std::string_view in) {
  Ipv6Host out;
  auto& a = out.pieces;
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  // Reads past the end give a zero byte, which matches none of the characters tested, so looking
  // ahead needs no bounds check.
  auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  auto fail = std::unexpected(UrlError::InvalidIpv6Address);
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return fail;
    // The colon after a group is consumed along with that group, so one found here is the second
    // of a "::". Only one of those is allowed.
    if (at(p) == ':') {
      if (compress != -1) return fail;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // Stops after four digits; a fifth is then neither '.' nor ':' and fails below.
    while (length < 4 && p < in.size() && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail;
      // The digits just read as hex were the first decimal number of an embedded IPv4 address, so
      // they are read again as decimal. Such an address fills two groups, hence the limit of 6 on
      // piece.
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return fail;
        }
        if (!is_digit(at(p))) return fail;
        while (p < in.size() && is_digit(at(p))) {
          int n = at(p) - '0';
          if (ipv4_piece == -1) ipv4_piece = n;
          else if (ipv4_piece == 0) return fail;
          else ipv4_piece = ipv4_piece * 10 + n;
          if (ipv4_piece > 255) return fail;
          ++p;
        }
        // Two decimal numbers share a group: 192 then 168 gives 0xC0 * 0x100 + 0xA8 = 0xC0A8. The
        // group is finished after the second and the fourth number.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon must be followed by something, so "1:" fails.
      if (p >= in.size()) return fail;
    } else if (p < in.size()) {
      return fail;
    }
    a[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // For "::1" compress is 1 and piece 2, so swaps is 1 and a[7] trades places with a[1], which
    // leaves the 1 in the last group and zeros before it.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return out;
}

// Fills `out` in place (no Host is moved through a result type: g++ 12
// reports moves of this variant as reads of uninitialised members).
std::optional<UrlError> parse_host(std::string_view input, bool is_opaque, std::optional<Host>& out) {
  // Brackets mean IPv6 for special and other schemes alike, so this comes before the opaque test.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return UrlError::InvalidIpv6Address;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return v6.error();
    out.emplace(std::in_place_type<Ipv6Host>, *v6);
    return std::nullopt;
  }
  // For schemes that are not special the host keeps its case and its escapes; only controls and
  // non-ASCII bytes are encoded.
  if (is_opaque) {
    std::string text;
    for (unsigned char c : input) {
      if (forbidden_host_code_point(c)) return UrlError::InvalidDomainCharacter;
      percent_encode(text, c, EncodeSet::C0Control);
    }
    out.emplace(std::in_place_type<OpaqueHost>, std::move(text));
    return std::nullopt;
  }
  // Decoding comes before the checks so that an escaped character is judged like a plain one:
  // "%41.com" becomes "a.com", while a host with "%2F" is refused for its slash.
  std::string domain = percent_decode(input);
  // Domain to ASCII without IDNA tables: ASCII is only lower-cased; anything
  // else cannot be mapped here and fails.
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return UrlError::IdnaError;
    c = lower(c);
  }
  if (domain.empty()) return UrlError::IdnaError;
  for (unsigned char c : domain)
    if (forbidden_domain_code_point(c)) return UrlError::InvalidDomainCharacter;
  if (ends_in_a_number(domain)) {
    auto v4 = parse_ipv4(domain);
    if (!v4) return v4.error();
    out.emplace(std::in_place_type<Ipv4Host>, Ipv4Host{*v4});
    return std::nullopt;
  }
  out.emplace(std::in_place_type<DomainHost>, std::move(domain));
  return std::nullopt;
}

// With normalized set only "C:" counts; otherwise the old spelling "C|" does too.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot(std::string_view s) {
  if (s == ".") return true;
  if (s.size() != 3) return false;
  return s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e';
}

// Dots may be written as %2e in either case, and each mixture has to act like ".."; otherwise an
// escaped one would survive in the path.
bool is_double_dot(std::string_view s) {
  std::string l(s);
  for (char& c : l) c = lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialAuthoritySlashes,
  PathOrAuthority,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

// Input bytes are read as 0 to 255, so -1 cannot be mistaken for one, not even for a zero byte.
constexpr int kEof = -1;

}  // namespace

std::string_view url_error_text(UrlError e) {
  switch (e) {
    case UrlError::EmptyHost: return "empty host";
    case UrlError::IdnaError: return "invalid international domain name";
    case UrlError::InvalidPort: return "invalid port number";
    case UrlError::InvalidIpv4Address: return "invalid IPv4 address";
    case UrlError::InvalidIpv6Address: return "invalid IPv6 address";
    case UrlError::InvalidDomainCharacter: return "invalid domain character";
    case UrlError::RelativeUrlWithoutBase: return "relative URL without a base";
    case UrlError::Overflow: return "URLs more than 4 GB are not supported";
  }
  return "invalid URL";
}

std::string_view url_error_name(UrlError e) {
  switch (e) {
    case UrlError::EmptyHost: return "EmptyHost";
    case UrlError::IdnaError: return "IdnaError";
    case UrlError::InvalidPort: return "InvalidPort";
    case UrlError::InvalidIpv4Address: return "InvalidIpv4Address";
    case UrlError::InvalidIpv6Address: return "InvalidIpv6Address";
    case UrlError::InvalidDomainCharacter: return "InvalidDomainCharacter";
    case UrlError::RelativeUrlWithoutBase: return "RelativeUrlWithoutBase";
    case UrlError::Overflow: return "Overflow";
  }
  return "Unknown";
}

std::string serialize_ipv4(uint32_t a) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((a >> (8 * i)) & 0xFF);
    if (i) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const Ipv6Host& host) {
  const auto& a = host.pieces;
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // best_len starts at 1, so a lone zero group is written out. The strict comparison keeps the
    // first of two equally long runs.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // Later in the address the group before has already written its colon, so one more completes
      // the "::". For 1, six zeros and 1 the parts are "1:", ":" and "1", giving "1::1".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int n = std::snprintf(buf, sizeof buf, "%x", a[i]);
    out.append(buf, static_cast<size_t>(n));
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::string serialize_host(const Host& host) {
  struct V {
    std::string operator()(const DomainHost& d) const { return d.name; }
    std::string operator()(const Ipv4Host& h) const { return serialize_ipv4(h.address); }
    std::string operator()(const Ipv6Host& h) const { return "[" + serialize_ipv6(h) + "]"; }
    std::string operator()(const OpaqueHost& o) const { return o.text; }
  };
  return std::visit(V{}, host);
}

// Empty for "file" and for schemes that are not special, whose ports are then always kept.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

bool Url::has_host() const { return host && !serialize_host(*host).empty(); }

std::string Url::host_and_port() const {
  if (!host) return {};
  std::string out = serialize_host(*host);
  if (port) out.append(":").append(std::to_string(*port));
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out.append(":").append(password);
      out += "@";
    }
    out += host_and_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path that starts with an empty segment would begin with "//" and be read
    // back as a host. The "/." in front prevents that, and the parser drops it again as a
    // single-dot segment.
    out += "/.";
  }
  if (opaque_path) {
    out += path.empty() ? std::string() : path[0];
  } else {
    for (auto& seg : path) out.append("/").append(seg);
  }
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

// Goes over the cleaned input one byte at a time, with one extra round for its end, so that each
// state can finish its part there. buffer collects the piece being read, and url is returned only
// if no state fails.
std::expected<Url, UrlError> parse_url(std::string_view raw) {
  if (raw.size() > 0xFFFFFFFFu) return std::unexpected(UrlError::Overflow);
  // Leading and trailing C0 controls and spaces go, and every tab and newline.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  input.reserve(raw.size());
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);

  Url url;
  State state = State::SchemeStart;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const size_t n = input.size();
  auto remaining_starts = [&](size_t p, char c) { return p + 1 < n && input[p + 1] == c; };

  // A state that steps back (--p) sees the same code point again, the end
  // of input included; p wraps through SIZE_MAX when it steps back from 0.
  for (size_t p = 0; p <= n; ++p) {
    const int c = p < n ? static_cast<unsigned char>(input[p]) : kEof;
    // Taken at the start of the round, so it does not reflect a scheme set within it; the Scheme
    // state therefore asks url.special() again.
    const bool special = url.special();
    switch (state) {
      case State::SchemeStart:
        if (c != kEof && is_alpha(static_cast<char>(c))) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;
      case State::Scheme:
        if (c != kEof && (is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '+' || c == '-' ||
                          c == '.')) {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts(p, '/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            // An opaque path is exactly one segment. It has to exist before the OpaquePath state
            // appends to path[0].
            url.path.assign(1, std::string());
            state = State::OpaquePath;
          }
        } else {
          // Text without a scheme ends here: "example.com/x" reaches '/' before any ':' and counts
          // as relative.
          return std::unexpected(UrlError::RelativeUrlWithoutBase);
        }
        break;
      case State::NoScheme:
        // Without a base URL nothing can be resolved.
        return std::unexpected(UrlError::RelativeUrlWithoutBase);
      case State::SpecialAuthoritySlashes:
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts(p, '/')) ++p;
        else --p;
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // A second '@' shows that the first belonged to the user information. In "a@b@c" the
          // username is first "a", then "%40b" is added, giving "a%40b", and the host is c.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (unsigned char b : buffer) {
            // Only the first ':' separates name from password; later ones are escaped as part of
            // the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          if (auto e = parse_host(buffer, !special, url.host)) return std::unexpected(*e);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::unexpected(UrlError::EmptyHost);
          // Only schemes that are not special get this far with no host text. They receive an
          // empty host, which keeps the "//" when the URL is written again.
          if (buffer.empty()) {
            url.host.emplace(std::in_place_type<OpaqueHost>);
          } else if (auto e = parse_host(buffer, !special, url.host)) {
            return std::unexpected(*e);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Port:
        if (c != kEof && is_digit(static_cast<char>(c))) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checked after each digit, so port never grows past 655359 and a long run of digits
              // cannot wrap round. Leading zeros do no harm: "0080" is 80.
              if (port > 65535) return std::unexpected(UrlError::InvalidPort);
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::unexpected(UrlError::InvalidPort);
        }
        break;
      case State::File:
        url.scheme = "file";
        url.host.emplace(std::in_place_type<DomainHost>);
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            state = State::Path;
          } else if (buffer.empty()) {
            url.host.emplace(std::in_place_type<DomainHost>);
            state = State::PathStart;
          } else {
            if (auto e = parse_host(buffer, false, url.host)) return std::unexpected(*e);
            // "localhost" in a file URL means the same as no host and is stored as empty.
            if (auto* d = std::get_if<DomainHost>(&*url.host); d && d->name == "localhost") d->name.clear();
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::PathStart:
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            bool keep_drive = url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true);
            if (!keep_drive && !url.path.empty()) url.path.pop_back();
            // When the dots end the path, an empty segment keeps its final slash: "/a/b/.." gives
            // "/a/". If a slash follows, the next segment takes that place.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer, false)) buffer[1] = ':';
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          percent_encode(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          // This set leaves spaces alone, so an opaque path keeps those inside it.
          percent_encode(url.path[0], static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        break;
      case State::Query:
        if (c == kEof || c == '#') {
          // The query is collected raw and encoded at its end, so a special scheme also gets the
          // single quote escaped.
          for (unsigned char b : buffer)
            percent_encode(*url.query, b, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;
      case State::Fragment:
        // A fragment runs to the end of the input; further '#' characters in it are kept as they
        // are.
        if (c != kEof) percent_encode(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        break;
    }
  }
  return url;
}

}  // namespace vyx_common::url
