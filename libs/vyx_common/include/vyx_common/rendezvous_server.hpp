// Which rendezvous server to talk to, and the record of a server test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vyx_common {

// The built-in server when nothing else is configured; a host without port.
// A build may choose another one (CMake cache entry of the same name).
#ifndef VYX_DEFAULT_RENDEZVOUS_HOST
#define VYX_DEFAULT_RENDEZVOUS_HOST "rendezvous.corvane.example"
#endif
inline constexpr std::string_view kDefaultRendezvousHost = VYX_DEFAULT_RENDEZVOUS_HOST;
inline constexpr int kDefaultRendezvousPort = 21116;

// The pieces of a comma-separated server list that hold at least one '.',
// in order and untrimmed.
std::vector<std::string> split_server_list(std::string_view text);
// Appends ":21116" to a server text that has no ':' anywhere.
std::string append_default_rendezvous_port(std::string server);

// The server to use now; always holds a ':'.
std::string rendezvous_server_address();
// Every candidate server; never empty.
std::vector<std::string> rendezvous_server_list();

// Empties the latency record of a server test.
void reset_server_latencies();
// The greatest latency recorded by the current test; 0 when none is.
int64_t highest_server_latency();
// Records one measurement in microseconds (zero or less: no answer) and
// makes the fastest server so far the stored one.
void record_server_latency(std::string host, int64_t latency);

// Process-wide overrides of the server choice; empty unless set.
void set_forced_rendezvous_server(std::string server);
void set_preset_rendezvous_server(std::string server);

}  // namespace vyx_common
