// The rendezvous-server test: how long a connection to each configured
// rendezvous server takes, each measurement handed to the settings store,
// which keeps the fastest server so far as the current one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace corvane::common::probes {

// The connect time-out of every server (18000 ms unless set; tests).
uint64_t rendezvous_test_timeout_ms();
void set_rendezvous_test_timeout_ms(uint64_t timeout_ms);

// Body of the test thread (started by the handler through the network
// hooks): probe_rendezvous_servers on a runtime of its own.
void rendezvous_test_thread_main();
// Tests every server of a list of at least two at once, waits for every
// per-server task, then empties the latency record. A shorter list does
// nothing.
boost::asio::awaitable<void> probe_rendezvous_servers();
// Connects to one server the way the service would reach it, closes the
// connection unused and records the elapsed microseconds (-1 on failure).
boost::asio::awaitable<void> probe_one_rendezvous_server(std::string server);

}  // namespace corvane::common::probes
