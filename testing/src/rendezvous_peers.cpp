/*
 * Plays the server side of a NAT probe exchange over loopback TCP. A background thread takes up to
 * two connections in turn, the first on a random port and the second on the port just below it. It
 * reads one length-prefixed frame from each, sends the scripted reply if there is one, and records
 * what it saw. The constructor has the ports listening before it starts the thread, so a client
 * may connect as soon as construction ends. finish() stops and joins the thread before it touches
 * the listeners and returns the records, and the destructor relies on it for cleanup.
 */
#include "vyx_test/rendezvous_peers.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "vyx_common/bytes_codec.hpp"

namespace corvane::test {
namespace {

using boost::asio::ip::tcp;

// Waits for the descriptor to become readable, in short slices so a stop
// request is seen; false on stop or time-out.
bool wait_readable(int fd, const std::atomic<bool>& stopping, milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!stopping && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return 1, so true means that the next recv will
    // not block, not that data is there.
    if (::poll(&p, 1, 20) == 1) return true;
  }
  return false;
}

// One frame: the header (width in its low two bits) and the payload.
std::optional<std::vector<uint8_t>> read_frame(int fd, const std::atomic<bool>& stopping) {
  std::vector<uint8_t> out;
  // Appends exactly n bytes to out, or gives up on end of stream, error, stop or time-out. The 20
  // s limit starts again for each chunk.
  auto take = [&](size_t n) {
    while (n > 0) {
      if (!wait_readable(fd, stopping, milliseconds(20000))) return false;
      uint8_t buf[256];
      ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
      if (got <= 0) return false;
      out.insert(out.end(), buf, buf + got);
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  if (!take(1)) return std::nullopt;
  // The header is little-endian and holds the payload length above the two width bits. For 100
  // bytes in a two-byte header the value is 100 * 4 + 1 = 401, sent as 0x91 0x01: 0x91 & 3 is 1,
  // so width is 2, and 401 >> 2 gives 100.
  size_t width = (out[0] & 3) + 1;
  if (!take(width - 1)) return std::nullopt;
  uint64_t header = 0;
  for (size_t i = 0; i < width; ++i) header |= uint64_t(out[i]) << (8 * i);
  if (!take(header >> 2)) return std::nullopt;
  // The result still starts with the header bytes; they are not stripped.
  return out;
}

// The peer has closed: a pending end of stream (data before it is skipped).
bool peer_closed(int fd) {
  for (;;) {
    uint8_t buf[256];
    ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0) return true;
    // No data yet means the connection is still open; another error, such as a reset, counts as
    // closed.
    if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// With other_member set the envelope is well formed but carries a query instead of an answer.
// Otherwise reply.port must hold a value, which serve() checks before it calls.
std::vector<uint8_t> answer_frame(const FakeNatServer::Reply& reply) {
  vyx_common::RendezvousEnvelope env;
  if (reply.other_member) {
    env.set<vyx_common::kNatProbeQueryField>({}).serial = 9;
  } else {
    vyx_common::NatProbeAnswer answer;
    answer.port = *reply.port;
    answer.server_list = reply.server_list;
    env.set<vyx_common::kNatProbeAnswerField>(std::move(answer));
  }
  auto body = vyx_common::write_rendezvous_envelope(env);
  vyx_common::Bytes frame;
  (void)vyx_common::encode_frame(false, *body, frame);
  return frame;
}

}  // namespace

// Returns a listening descriptor that the caller must close, or -1 if the port cannot be bound.
// Port 0 lets the system choose, and local_port() then tells which one it was.
int listen_tcp(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

FakeNatServer::FakeNatServer(std::vector<Reply> replies, bool lower) : replies_(std::move(replies)) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200 && port_ == 0; ++attempt) {
    // Gives 20000 to 49999, so the port below lies between 19999 and 49998. Both must bind, or the
    // pair is dropped and another is drawn.
    uint16_t p = static_cast<uint16_t>(20000 + rng() % 30000);
    int upper = listen_tcp(p);
    if (upper < 0) continue;
    // The lower port is taken even when it must refuse, so nothing else
    // listens there; it is closed again before the test connects.
    int below = listen_tcp(static_cast<uint16_t>(p - 1));
    if (below < 0) {
      ::close(upper);
      continue;
    }
    if (!lower) {
      ::close(below);
      // The -1 makes serve() end after the first connection and finish() skip this slot.
      below = -1;
    }
    listeners_[0] = upper;
    listeners_[1] = below;
    port_ = p;
  }
  // Started last, because serve() reads the listeners without a lock.
  thread_ = std::thread([this] { serve(); });
}

void FakeNatServer::serve() {
  // The answered first connection stays open here until the second arrives, so that the record can
  // tell whether the client had closed the first one by then.
  int previous = -1;
  for (size_t i = 0; i < 2 && i < replies_.size(); ++i) {
    if (listeners_[i] < 0 || !wait_readable(listeners_[i], stopping_, milliseconds(60000))) break;
    Seen seen;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int conn = ::accept4(listeners_[i], reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (conn < 0) break;
    seen.peer = tcp::endpoint(boost::asio::ip::address_v4(ntohl(peer.sin_addr.s_addr)), ntohs(peer.sin_port));
    if (previous >= 0) {
      seen.earlier_closed = peer_closed(previous);
      ::close(previous);
      previous = -1;
    }
    // A frame cut short still produces a record, but without a frame, and gets no reply.
    auto frame = read_frame(conn, stopping_);
    if (frame) seen.frame = std::move(*frame);
    const auto& reply = replies_[i];
    bool answered = frame && (reply.port || reply.other_member);
    if (answered) {
      auto out = answer_frame(reply);
      (void)::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    }
    {
      // The reply has gone out by now, so a client can hold its answer before the record exists.
      // Only finish(), which joins first, is sure to see it.
      std::lock_guard lk(lock_);
      seen_.push_back(std::move(seen));
    }
    if (answered && !reply.other_member) {
      previous = conn;
    } else {
      ::close(conn);
    }
  }
  if (previous >= 0) {
    // The client closes the last connection when it is done with it.
    wait_readable(previous, stopping_, milliseconds(60000));
    ::close(previous);
  }
}

// May be called again: the thread is then joined and the listeners are -1, so the same records
// come back and pending is false.
std::vector<FakeNatServer::Seen> FakeNatServer::finish(bool* pending_left) {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  bool pending = false;
  for (int& l : listeners_) {
    if (l < 0) continue;
    pollfd p{l, POLLIN, 0};
    // A readable listener has a connection in its queue that serve() did not accept.
    pending = pending || ::poll(&p, 1, 0) == 1;
    ::close(l);
    l = -1;
  }
  if (pending_left) *pending_left = pending;
  std::lock_guard lk(lock_);
  return seen_;
}

FakeNatServer::~FakeNatServer() { finish(); }

}  // namespace corvane::test
