// Secrets held in memory: a text or a byte buffer that wipes its whole
// capacity whenever its content goes (overwritten, moved from or destroyed),
// so that a record holding one can copy and move with the defaults.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vyx_common {

// Zeros n bytes at p in a way the compiler cannot drop (sodium_memzero).
void wipe_bytes(void* p, size_t n);

// Overwrite a secret's whole buffer (its capacity, not only its size) with
// zeros, then leave it empty.
template <class Buffer>
void wipe_secret(Buffer& buffer) {
  if (buffer.capacity() == 0) return;  // a vector moved from: nothing to wipe
  buffer.resize(buffer.capacity());
  wipe_bytes(buffer.data(), buffer.size() * sizeof(typename Buffer::value_type));
  buffer.clear();
}

// A string or byte vector whose content is wiped before it is overwritten,
// released or left behind by a move. A moved-from std::string keeps its
// short-string bytes, so the source of a move is wiped too, also when it is a
// plain Buffer taken over. Reads like the buffer it holds; changes go through
// assignment only, so no reallocation leaves an unwiped copy behind.
template <class Buffer>
class Secret {
  static constexpr bool kText = std::same_as<typename Buffer::value_type, char>;

 public:
  Secret() = default;
  Secret(const Buffer& b) : buf_(b) {}
  Secret(Buffer&& b) noexcept : buf_(std::move(b)) { wipe_secret(b); }
  Secret(std::string_view s)
    requires kText
      : buf_(s) {}
  Secret(const char* s)
    requires kText
      : buf_(s) {}
  Secret(const Secret& other) : buf_(other.buf_) {}
  Secret(Secret&& other) noexcept : buf_(std::move(other.buf_)) { wipe_secret(other.buf_); }
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe_secret(buf_);
      buf_ = other.buf_;
    }
    return *this;
  }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe_secret(buf_);
      buf_ = std::move(other.buf_);
      wipe_secret(other.buf_);
    }
    return *this;
  }
  ~Secret() { wipe_secret(buf_); }

  const Buffer& value() const { return buf_; }
  bool empty() const { return buf_.empty(); }
  size_t size() const { return buf_.size(); }
  const typename Buffer::value_type* data() const { return buf_.data(); }
  // Wipes the content and leaves the secret empty.
  void wipe() { wipe_secret(buf_); }
  // Wipes the content, then takes a copy of the text in its place: what a
  // temporary and a move-assignment do, with one wipe instead of three.
  void assign(std::string_view s)
    requires kText
  {
    wipe_secret(buf_);
    buf_.assign(s);
  }

  operator std::string_view() const
    requires kText
  {
    return {buf_.data(), buf_.size()};
  }
  operator std::span<const uint8_t>() const
    requires std::same_as<typename Buffer::value_type, uint8_t>
  {
    return buf_;
  }

  bool operator==(const Secret&) const = default;
  bool operator==(const Buffer& b) const { return buf_ == b; }
  bool operator==(std::string_view s) const
    requires kText
  {
    return std::string_view(*this) == s;
  }
  bool operator==(const char* s) const
    requires kText
  {
    return std::string_view(*this) == s;
  }

 private:
  Buffer buf_;
};

using SecretText = Secret<std::string>;
using SecretBytes = Secret<std::vector<uint8_t>>;

}  // namespace vyx_common
