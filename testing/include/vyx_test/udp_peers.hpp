// UDP peers of the discovery tests: a real coturn STUN server started on
// loopback with its own config, and a scripted fake STUN server on a thread.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyx_test/process_tools.hpp"

namespace corvane::test {

// coturn in STUN-only mode on 127.0.0.1 and ::1, one UDP port, run until
// released. Its config, log and database stay in a temporary directory.
class Coturn {
 public:
  // Starts it and waits until it answers on both addresses; port() is 0
  // when it did not come up.
  Coturn();
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  uint16_t port() const { return port_; }
  std::string log_text() const;

 private:
  std::string dir_;
  uint16_t port_ = 0;
  Child child_;
};

// A fake STUN server on [::1]: records every datagram and answers each with
// a Binding success reporting `mapped`, or stays silent.
class FakeStun {
 public:
  explicit FakeStun(std::optional<boost::asio::ip::udp::endpoint> mapped);
  ~FakeStun();
  FakeStun(const FakeStun&) = delete;
  FakeStun& operator=(const FakeStun&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "[::1]:" + std::to_string(port_); }
  // Stops the thread and returns every datagram received, those still
  // queued included.
  std::vector<std::vector<uint8_t>> stop();

 private:
  void serve();

  int fd_ = -1;
  uint16_t port_ = 0;
  std::optional<boost::asio::ip::udp::endpoint> mapped_;
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<std::vector<uint8_t>> received_;
  std::thread thread_;
};

}  // namespace corvane::test
