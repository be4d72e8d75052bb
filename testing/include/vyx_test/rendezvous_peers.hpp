// Fake rendezvous servers on 127.0.0.1 for the probe tests.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyx_test/process_tools.hpp"
#include "vyx_common/rendezvous_envelope.hpp"

namespace corvane::test {

// A listening TCP socket on 127.0.0.1 (port 0: any free one).
int listen_tcp(uint16_t port, int backlog = 16);
uint16_t local_port(int fd);

// The NAT-type test's peer: listeners on ports P and P-1, answering the
// connection on each in turn with a NatProbeAnswer, or closing it without an
// answer. It keeps the first connection open until the second arrives, so it
// can tell whether the client had closed it by then.
class FakeNatServer {
 public:
  struct Reply {
    // nullopt: close without answering.
    std::optional<int32_t> port;
    std::optional<vyx_common::RendezvousServerList> server_list;
    // Another member instead of the answer.
    bool other_member = false;

    static Reply answer(int32_t port, std::optional<vyx_common::RendezvousServerList> list = std::nullopt) {
      Reply r;
      r.port = port;
      r.server_list = std::move(list);
      return r;
    }
    static Reply none() { return Reply(); }
    static Reply other() {
      Reply r;
      r.other_member = true;
      return r;
    }
  };
  struct Seen {
    boost::asio::ip::tcp::endpoint peer;
    std::vector<uint8_t> frame;  // header and payload as received
    bool earlier_closed = false;  // the previous connection had ended when this one came
  };

  // `lower` false leaves port P-1 without a listener (a refused connect).
  FakeNatServer(std::vector<Reply> replies, bool lower = true);
  ~FakeNatServer();
  FakeNatServer(const FakeNatServer&) = delete;
  FakeNatServer& operator=(const FakeNatServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Stops serving; the connections seen, and whether another connection
  // still waited in a listener's queue.
  std::vector<Seen> finish(bool* pending_left = nullptr);

 private:
  void serve();

  std::vector<Reply> replies_;
  int listeners_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace corvane::test
