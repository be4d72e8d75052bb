// Feeds arbitrary bytes to the JSON reader: as a generic value, as an FS
// value from the text, and as an FS value from a buffered value. Whatever
// reads must write back and read again to the same text, and the writer
// must always produce valid UTF-8 that the reader accepts.
#include "ipc/messages/fs_command.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace json = vyx_common::json;
namespace messages = corvane::ipc::messages;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string write_fs_text(const messages::FS& v) {
  std::string out;
  json::Writer w(out);
  messages::write_fs(v, w);
  return out;
}

void generic(std::string_view text) {
  json::TextReader r(text);
  std::string out;
  json::Writer w(out);
  auto s = json::copy_value(r, w);
  if (s) s = r.finish();
  if (!s) return;
  json::TextReader again(out);
  std::string out2;
  json::Writer w2(out2);
  check(static_cast<bool>(json::copy_value(again, w2)) && static_cast<bool>(again.finish()));
  check(out == out2);
}

void fs_text(std::string_view text) {
  json::TextReader r(text);
  auto v = messages::read_fs(r);
  if (!v || !r.finish()) return;
  std::string out = write_fs_text(*v);
  json::TextReader again(out);
  auto back = messages::read_fs(again);
  check(back && *back == *v);
}

void fs_buffered(std::string_view text) {
  json::TextReader r(text);
  auto captured = r.capture();
  if (!captured || !r.finish()) return;
  json::BufferReader b(*captured);
  auto v = messages::read_fs(b);
  if (!v) return;
  json::TextReader direct(text);
  auto d = messages::read_fs(direct);
  // Buffered reading accepts a superset of the text forms.
  if (d) check(*d == *v);
}

void writer_strings(std::string_view bytes) {
  std::string out;
  json::append_json_string(out, bytes);
  json::TextReader r(out);
  auto s = r.read_string();
  check(s && r.finish());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  generic(text);
  fs_text(text);
  fs_buffered(text);
  writer_strings(text);
  return 0;
}
