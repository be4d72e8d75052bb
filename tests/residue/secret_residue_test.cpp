// Replaced secrets leave no copy behind in the service's memory: every heap
// block freed while the handler (and the writer thread it hands the files
// to) works is scanned for the plain secrets the test ever handed in. A
// program of its own, because it replaces the global operator new and
// delete.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <boost/asio/io_context.hpp>

#include "async_run.hpp"
#include "ipc/handler.hpp"
#include "ipc/messages/data_json.hpp"
#include "server/network_hooks.hpp"
#include "vyx_common/config.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/secret.hpp"
#include "vyx_test/test_home.hpp"

namespace {

// The secrets looked for. Each but the last is shorter than a string's inner
// buffer, so the test's own texts of them never reach the heap: a freed block
// holding one is a copy the service made. The last, a new permanent password,
// is long enough to come in on the heap, as long passwords do; the test's
// own copy is freed while nothing is scanned.
constexpr std::array<const char*, 9> kSecrets = {
    "pin-A-58031", "pin-B-66412", "pin-C-71950", "pxy-A-40276", "pxy-B-93318",
    "pxy-C-27745", "perm-A-81264", "perm-B-30957", "pass-D-64123-with-room-to-spare",
};
std::atomic<bool> scanning{false};
std::array<std::atomic<int>, kSecrets.size()> freed_with{};

void scan_freed(void* p) {
  if (p == nullptr || !scanning.load(std::memory_order_relaxed)) return;
  const size_t n = malloc_usable_size(p);
  for (size_t i = 0; i < kSecrets.size(); ++i)
    if (::memmem(p, n, kSecrets[i], std::strlen(kSecrets[i])) != nullptr) ++freed_with[i];
}

void* allocate(size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_aligned(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}

void release(void* p) {
  scan_freed(p);
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }

namespace corvane::ipc {
namespace {

using messages::Box;
using messages::Data;
namespace data = messages::data;

class SecretResidue : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    auto opened = IpcConnection::open(ctx_.get_executor(), vyx_common::UniqueFd(sv[0]));
    ASSERT_TRUE(opened.has_value());
    conn_.emplace(std::move(*opened));
    peer_ = sv[1];
    server::network_hooks().spawn_probe_threads = [] {};
    for (auto& n : freed_with) n = 0;
  }
  void TearDown() override {
    scanning = false;
    ::close(peer_);
  }

  // The message as the service gets it: its JSON text (written by the test,
  // wiped by it) read back, handled, and the replies drained, all while the
  // freed blocks are scanned.
  void handle_message(const Data& message) {
    std::string text;
    text.reserve(1 << 16);  // written in one go: no partial copy of it is freed
    messages::write_data(text, message);
    scanning = true;
    {
      auto parsed = messages::read_data_from_json(text);
      ASSERT_TRUE(parsed.has_value());
      test::run_sync(ctx_, handle(std::move(*parsed), *conn_));
    }
    char buf[65536];
    while (::recv(peer_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    scanning = false;
    vyx_common::wipe_bytes(buf, sizeof buf);
    vyx_common::wipe_secret(text);
  }

  void hand_over(const char* password, const char* pin, const char* proxy_password, const char* option) {
    vyx_common::Config c = vyx_common::config_snapshot();
    c.password = password;
    vyx_common::Config2 c2 = vyx_common::config2_snapshot();
    c2.unlock_pin = pin;
    c2.socks = vyx_common::Socks5Server("127.0.0.1:1080", "user", proxy_password);
    c2.options["seq"] = option;
    // Records of a few KiB, as with a long address list: their texts grow
    // while they are written.
    std::string whitelist;
    for (int i = 0; i < 200; ++i) whitelist += "10.0.0." + std::to_string(i) + ",";
    c2.options["whitelist"] = whitelist;
    handle_message(Data(data::SyncConfig{
        Box<data::SyncConfigPayload>(data::SyncConfigPayload(std::move(c), std::move(c2)))}));
  }

  // Which secrets freed blocks held, with how many blocks each.
  static std::string residue() {
    std::string out;
    for (size_t i = 0; i < kSecrets.size(); ++i)
      if (freed_with[i] > 0) out += "secret " + std::to_string(i) + ": " + std::to_string(freed_with[i]) + " blocks; ";
    return out;
  }

  vyx_test::TestHome home_;
  boost::asio::io_context ctx_;
  std::optional<IpcConnection> conn_;
  int peer_ = -1;
};

// Secrets replaced through hand-overs, the unlock-PIN and permanent-password
// settings, an option set and the proxy settings, with reads in between that
// encode the records into the kept reply.
TEST_F(SecretResidue, ReplacedSecretsLeaveNoFreedCopy) {
  hand_over("perm-A-81264", "pin-A-58031", "pxy-A-40276", "1");
  handle_message(Data(data::SyncConfig{}));
  hand_over("perm-B-30957", "pin-B-66412", "pxy-B-93318", "2");
  handle_message(Data(data::SyncConfig{}));
  handle_message(Data(data::Options{vyx_common::OptionValues{{"allow-websocket", "Y"}}}));
  handle_message(Data(data::ConfigMessage{{"unlock-pin", std::string("pin-C-71950")}}));
  handle_message(Data(data::ConfigMessage{{"permanent-password", std::string("pass-D-64123-with-room-to-spare")}}));
  handle_message(Data(data::Socks{vyx_common::Socks5Server("127.0.0.1:1081", "user", "pxy-C-27745")}));
  handle_message(Data(data::SyncConfig{}));
  hand_over("", "", "", "3");

  EXPECT_EQ(vyx_common::config2_snapshot().options.at("seq"), "3") << "every message was handled";
  EXPECT_EQ(residue(), "");
}

}  // namespace
}  // namespace corvane::ipc
