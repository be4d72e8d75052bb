// IpcConnection over a socketpair: framing, the three outcomes of next, the
// end-of-stream rules, time limits that lose nothing, and the client connect.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "async_run.hpp"
#include "ipc/client.hpp"
#include "ipc/connection.hpp"
#include "ipc/handler.hpp"
#include "ipc/messages/data_json.hpp"
#include "service_harness.hpp"
#include "vyx_common/paths.hpp"

namespace corvane::ipc {

using vyx_common::IoError;
using vyx_common::UniqueFd;
using messages::Data;
namespace data = messages::data;

namespace {

using test::frame_bytes;
using test::run_sync;

// The connection under test on one end, a raw peer on the other.
struct Pair {
  asio::io_context ctx;
  std::optional<IpcConnection> conn;
  test::RawSocket peer;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    auto opened = IpcConnection::open(ctx.get_executor(), UniqueFd(sv[0]));
    EXPECT_TRUE(opened.has_value());
    conn.emplace(std::move(*opened));
    peer = test::RawSocket::adopt(sv[1]);
  }
  std::expected<std::optional<Data>, IoError> next() { return run_sync(ctx, conn->next()); }
  std::expected<std::optional<Data>, IoError> next_timeout(uint64_t ms) {
    return run_sync(ctx, conn->next_timeout(ms));
  }
};

std::string error_text(const std::expected<std::optional<Data>, IoError>& r) {
  return r ? std::string("(no error)") : r.error().text();
}

bool is_sync_request(const std::expected<std::optional<Data>, IoError>& r) {
  if (!r || !*r) return false;
  auto* s = std::get_if<data::SyncConfig>(&**r);
  return s && !s->value;
}

TEST(IpcConnection, SendsOneFramePerMessage) {
  Pair p;
  auto sent = run_sync(p.ctx, p.conn->send(Data(data::SyncConfig{})));
  ASSERT_TRUE(sent.has_value());
  auto frame = test::read_frame(p.peer);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, R"({"t":"SyncConfig","c":null})");
  EXPECT_EQ(frame_bytes(*frame)[0], '\x6C');
}

TEST(IpcConnection, ReadsBothMemberOrdersAndBackToBackFrames) {
  Pair p;
  ASSERT_TRUE(p.peer.send_all(frame_bytes(R"({"t":"SyncConfig","c":null})") +
                              frame_bytes(R"({"c":null,"t":"SyncConfig"})")));
  EXPECT_TRUE(is_sync_request(p.next()));
  EXPECT_TRUE(is_sync_request(p.next()));
}

TEST(IpcConnection, UndecodableFramesAreNoMessage) {
  Pair p;
  for (std::string bad : {std::string("\xff\xfe"), std::string(), std::string("{}"),
                          std::string(R"({"t":"SyncConfig","c":null} x)"), std::string("not json")}) {
    ASSERT_TRUE(test::send_frame(p.peer, bad));
    auto r = p.next();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->has_value()) << bad;
  }
  ASSERT_TRUE(test::send_frame(p.peer, R"({"t":"SyncConfig","c":null})"));
  EXPECT_TRUE(is_sync_request(p.next()));
}

TEST(IpcConnection, PeerCloseBetweenFrames) {
  Pair p;
  p.peer.close();
  EXPECT_EQ(error_text(p.next()), "reset by the peer");
  EXPECT_EQ(error_text(p.next()), "reset by the peer");
}

TEST(IpcConnection, PeerCloseInsideAFrame) {
  Pair p;
  std::string frame = frame_bytes(R"({"t":"SyncConfig","c":null})");
  ASSERT_TRUE(p.peer.send_all(frame.substr(0, 10)));
  p.peer.close();
  EXPECT_EQ(error_text(p.next()), "bytes remaining on stream");
  EXPECT_EQ(error_text(p.next()), "reset by the peer");
}

TEST(IpcConnection, TimeoutLosesNoBufferedByte) {
  Pair p;
  std::string frame = frame_bytes(R"({"t":"SyncConfig","c":null})");
  // Nothing at all, then half a frame: both time out.
  EXPECT_EQ(error_text(p.next_timeout(50)), "deadline has elapsed");
  ASSERT_TRUE(p.peer.send_all(frame.substr(0, 7)));
  EXPECT_EQ(error_text(p.next_timeout(50)), "deadline has elapsed");
  // The rest arrives later and completes the same frame.
  ASSERT_TRUE(p.peer.send_all(frame.substr(7) + frame));
  EXPECT_TRUE(is_sync_request(p.next()));
  // The second frame is already buffered: a limit of 0 still returns it.
  EXPECT_TRUE(is_sync_request(p.next_timeout(0)));
}

// A header announcing more than the largest message a channel needs ends
// the read at the header, with nothing after it awaited (the client reads
// its replies through the same type); a frame of exactly that size is read
// whole.
TEST(IpcConnection, FrameAboveTheCapIsRefusedAtItsHeader) {
  const std::string over = test::raw_frame_header(IpcConnection::kMaxPayload + 1, 4);
  for (bool raw_read : {false, true}) {
    SCOPED_TRACE(raw_read ? "read_frame" : "next");
    Pair p;
    ASSERT_TRUE(p.peer.send_all(over + "{\"t\":"));
    std::string text;
    if (raw_read) {
      auto r = run_sync(p.ctx, p.conn->read_frame(vyx_common::deadline_after_ms(5000)));
      text = r ? std::string("(no error)") : r.error().text();
    } else {
      text = error_text(p.next_timeout(5000));
    }
    EXPECT_EQ(text, "Too big packet");
  }

  // A read request padded with blanks to exactly the cap; the writer runs
  // beside the reader, as the socket holds far less.
  Pair p;
  std::string payload = R"({"t":"SyncConfig","c":null})";
  payload.resize(IpcConnection::kMaxPayload, ' ');
  const std::string frame = test::raw_frame_header(payload.size(), 4) + payload;
  bool sent = false;
  std::thread writer([&] { sent = p.peer.send_all(frame, test::milliseconds(60000)); });
  auto r = p.next_timeout(60000);
  writer.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(is_sync_request(r)) << error_text(r);
}

TEST(IpcConnection, ConnectErrorsAreTheSocketsOwn) {
  test::TempDir tmp;
  asio::io_context ctx;
  auto missing = run_sync(ctx, connect_with_timeout((tmp.path() / "nothing").string(), 1000));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");

  // A bound socket that does not listen refuses at once.
  std::string path = (tmp.path() / "bound").string();
  UniqueFd bound(::socket(AF_UNIX, SOCK_STREAM, 0));
  auto addr = make_unix_address(path);
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
  auto refused = run_sync(ctx, connect_with_timeout(path, 1000));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");

  // A full backlog is an error, never a success.
  ASSERT_EQ(::listen(bound.get(), 0), 0);
  std::vector<test::RawSocket> fillers;
  std::optional<IoError> full;
  for (int i = 0; i < 64 && !full; ++i) {
    auto c = run_sync(ctx, connect_with_timeout(path, 1000));
    if (!c) full = c.error();
  }
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->text(), "Resource temporarily unavailable (os error 11)");

  auto too_long = run_sync(ctx, connect_with_timeout("/tmp/" + std::string(100, 'a'), 1000));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().text(), "path must be shorter than SUN_LEN");
}

// A listening socket at a path; closed (and the file removed) on release.
struct Listening {
  std::string path;
  UniqueFd fd;
  explicit Listening(std::string p) : path(std::move(p)), fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    auto addr = make_unix_address(path);
    EXPECT_TRUE(addr.has_value());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
  }
  ~Listening() { ::unlink(path.c_str()); }
};

// Awaitables made first and awaited later (as a caller that races or stores
// them does) own what they were given: every argument below is a temporary,
// long enough to live on the heap, that is gone before the await.
TEST(IpcConnection, StoredAwaitablesOwnTheirArguments) {
  test::TempDir tmp;
  Listening plain((tmp.path() / "listening-socket-with-a-long-name").string());
  ASSERT_TRUE(vyx_common::set_app_name(test::unique_app_name("vxa")));
  const std::string postfix = "_stored_awaitable_channel";
  const std::string endpoint = vyx_common::ipc_socket_path(postfix);
  std::filesystem::create_directories(std::filesystem::path(endpoint).parent_path());
  Listening channel(endpoint);

  Pair p;
  const std::string theme(200, 't');
  auto by_path = connect_with_timeout(std::string(plain.path), 1000);
  auto raw = connect_unix(std::string(plain.path), std::nullopt);
  auto by_postfix = connect_ipc_endpoint(std::string(postfix), 1000);
  auto sent = p.conn->send(Data(data::Theme{theme}));
  auto replied = send_reply(*p.conn, Data(data::Language{theme}));

  EXPECT_TRUE(run_sync(p.ctx, std::move(by_path)).has_value());
  EXPECT_TRUE(run_sync(p.ctx, std::move(raw)).has_value());
  EXPECT_TRUE(run_sync(p.ctx, std::move(by_postfix)).has_value());
  EXPECT_TRUE(run_sync(p.ctx, std::move(sent)).has_value());
  run_sync(p.ctx, std::move(replied));
  EXPECT_EQ(test::read_frame(p.peer), R"({"t":"Theme","c":")" + theme + "\"}");
  EXPECT_EQ(test::read_frame(p.peer), R"({"t":"Language","c":")" + theme + "\"}");
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(endpoint).parent_path(), ec);
}

}  // namespace
}  // namespace corvane::ipc
