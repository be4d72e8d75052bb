#include "vyx_common/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"

using namespace vyx_common;

namespace {

// Buffers allocated and released through CheckingAllocator, and how many of
// them still held a byte other than zero when they were released.
struct Releases {
  int allocated = 0;
  int total = 0;
  int dirty = 0;
};
Releases releases;

template <class T>
struct CheckingAllocator {
  using value_type = T;
  CheckingAllocator() = default;
  template <class U>
  CheckingAllocator(const CheckingAllocator<U>&) {}
  T* allocate(size_t n) {
    ++releases.allocated;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    ++releases.total;
    if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++releases.dirty;
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const CheckingAllocator&, const CheckingAllocator&) = default;
};

using CheckedString = std::basic_string<char, std::char_traits<char>, CheckingAllocator<char>>;
using CheckedText = Secret<CheckedString>;
using CheckedBytes = Secret<std::vector<uint8_t, CheckingAllocator<uint8_t>>>;

// Both longer than a short-string buffer, so each lives in an allocation.
constexpr std::string_view kLong = "a permanent password too long for the string itself";
constexpr std::string_view kLonger = "another secret, longer still than the one it overwrites";

// Whether the bytes of a live object (a short string keeps its text inside
// the object) contain `needle`. Read through char, which may alias anything.
template <class T>
bool object_holds(const T& object, std::string_view needle) {
  std::string_view bytes(reinterpret_cast<const char*>(&object), sizeof(T));
  return bytes.find(needle) != std::string_view::npos;
}

TEST(Secret, EveryBufferItReleasesIsZero) {
  releases = {};
  {
    CheckedText a(kLong), b(kLonger);
    a = b;  // too long for a's buffer: a's old one goes now
    EXPECT_EQ(releases.total, 1);
    EXPECT_EQ(releases.dirty, 0);
    EXPECT_EQ(a, kLonger);

    CheckedText c(kLong);
    c = std::move(a);
    CheckedText d(std::move(c));
    EXPECT_EQ(d, kLonger);
    CheckedText e(kLong);
    e.wipe();
    EXPECT_TRUE(e.empty());
    CheckedText f(kLong);
    f.assign(kLonger);  // too long for f's buffer: it goes, wiped
    EXPECT_EQ(f, kLonger);
  }
  EXPECT_EQ(releases.total, releases.allocated);
  EXPECT_EQ(releases.dirty, 0);

  releases = {};
  {
    using Buffer = std::vector<uint8_t, CheckingAllocator<uint8_t>>;
    CheckedBytes key(Buffer(32, 0xAB)), longer(Buffer(64, 0xCD));
    key = longer;
    EXPECT_EQ(releases.total, 1);
    EXPECT_EQ(releases.dirty, 0);
    CheckedBytes moved(std::move(key));
    std::span<const uint8_t> bytes = moved;
    EXPECT_TRUE(bytes.size() == 64 && std::ranges::all_of(bytes, [](uint8_t b) { return b == 0xCD; }));
  }
  EXPECT_EQ(releases.total, releases.allocated);
  EXPECT_EQ(releases.dirty, 0);
}

TEST(Secret, ShortTextIsNotLeftInsideAMovedFromOrOverwrittenString) {
  SecretText source("pin-7391");
  SecretText target(std::move(source));
  EXPECT_EQ(target, "pin-7391");
  EXPECT_TRUE(source.empty());
  EXPECT_FALSE(object_holds(source, "7391"));

  SecretText other("pin-5502");
  other = std::move(target);
  EXPECT_EQ(other, "pin-7391");
  EXPECT_FALSE(object_holds(target, "7391"));

  // A shorter value copied over a longer one: the old tail goes too.
  SecretText pin("pin-7391"), shorter("ab");
  pin = shorter;
  EXPECT_EQ(pin, "ab");
  EXPECT_FALSE(object_holds(pin, "7391"));

  // A plain string taken over is wiped where it stays behind.
  std::string plain = "pin-7391";
  SecretText taken(std::move(plain));
  EXPECT_EQ(taken, "pin-7391");
  EXPECT_FALSE(object_holds(plain, "7391"));
  std::string again = "pin-8844";
  taken = std::move(again);
  EXPECT_EQ(taken, "pin-8844");
  EXPECT_FALSE(object_holds(again, "8844"));
}

// The records copy and move with the defaults, so each secret member must
// be one that wipes itself.
static_assert(std::is_same_v<decltype(Config::password), SecretText>);
static_assert(std::is_same_v<decltype(KeyPair::secret_key), SecretBytes>);
static_assert(std::is_same_v<decltype(Config2::unlock_pin), SecretText>);
static_assert(std::is_same_v<decltype(Socks5Server::password), SecretText>);

TEST(Secret, RecordsWipeTheirSecretsOnAssignment) {
  Config c;
  c.password = "pin-7391";
  Config other;
  other.password = "ab";
  c = other;
  EXPECT_FALSE(object_holds(c.password, "7391"));

  Config2 c2;
  c2.unlock_pin = "pin-7391";
  c2.socks = Socks5Server("127.0.0.1:1080", "user", "pw-6620");
  Config2 moved = std::move(c2);
  EXPECT_EQ(moved.unlock_pin, "pin-7391");
  EXPECT_EQ(moved.socks->password, "pw-6620");
  EXPECT_FALSE(object_holds(c2.unlock_pin, "7391"));
  ASSERT_TRUE(c2.socks.has_value());  // a moved-from optional stays engaged
  EXPECT_FALSE(object_holds(c2.socks->password, "6620"));
}

}  // namespace
