// Compact JSON writer: appends to one text buffer in one pass, no
// whitespace anywhere. Commas are placed by the writer: a value inside an
// array and a key inside an object get one unless they come first.
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.key("t"); w.string("CancelWrite");
//   w.key("c"); w.begin_object(); w.key("id"); w.integer(7); w.end_object();
//   w.end_object();                      // {"t":"CancelWrite","c":{"id":7}}
//
// Strings escape only what JSON requires (\" \\ \b \f \n \r \t, other
// controls as lower-case \u00xx); "/" and non-ASCII go out raw. Text that
// is not valid UTF-8 is written with U+FFFD in place of each bad sequence,
// so the output is always valid UTF-8.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyx_common::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null() {
    before_value();
    out_.append("null");
  }
  void boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
  }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  void integer(T v) {
    before_value();
    if constexpr (std::is_signed_v<T>) {
      append_signed(static_cast<std::int64_t>(v));
    } else {
      append_unsigned(static_cast<std::uint64_t>(v));
    }
  }
  // Shortest digits that read back to the same float; not finite is null.
  void f32(float v);
  void f64(double v);
  void string(std::string_view s) {
    before_value();
    append_string(s);
  }
  // A byte string: [1,2,255].
  void bytes(std::span<const std::uint8_t> b);

  void begin_object() { open('{', true); }
  void end_object() { close('}'); }
  void begin_array() { open('[', false); }
  void end_array() { close(']'); }
  // A member key of the innermost object, with its colon.
  void key(std::string_view k);

  // Appends already formed JSON as one value.
  void raw_value(std::string_view json) {
    before_value();
    out_.append(json);
  }

  std::string& out() { return out_; }

 private:
  struct Level {
    bool is_object = false;
    bool first = true;
  };
  // The innermost open container (index 0 stands for the top level). Levels
  // past the inline ones live in `deep_`, so any depth keeps its own commas.
  Level& top() { return depth_ <= kInlineDepth ? inline_[depth_] : deep_[depth_ - kInlineDepth - 1]; }
  void before_value() {
    if (depth_ == 0) return;
    Level& l = top();
    if (!l.is_object) {
      if (!l.first) out_.push_back(',');
      l.first = false;
    }
  }
  void open(char c, bool object) {
    before_value();
    out_.push_back(c);
    ++depth_;
    if (depth_ > kInlineDepth) {
      deep_.push_back(Level{object, true});
    } else {
      inline_[depth_] = Level{object, true};
    }
  }
  void close(char c) {
    out_.push_back(c);
    if (depth_ > kInlineDepth) deep_.pop_back();
    --depth_;
  }
  void append_unsigned(std::uint64_t v);
  void append_signed(std::int64_t v);
  void append_string(std::string_view s);

  // Deeper than anything the readers accept, so messages never allocate.
  static constexpr int kInlineDepth = 128;
  std::string& out_;
  int depth_ = 0;
  Level inline_[kInlineDepth + 1] = {};
  std::vector<Level> deep_;
};

// Free forms for writers that build text without a Writer.
void append_json_string(std::string& out, std::string_view s);
// Shortest float32 layout: 1.0, 0.1, 100.0, 1000000000000.0, 1e13,
// 0.000001, 1e-7, 3.4028235e38, -0.0; not finite is null.
void append_json_f32(std::string& out, float v);
void append_json_f64(std::string& out, double v);

}  // namespace vyx_common::json
