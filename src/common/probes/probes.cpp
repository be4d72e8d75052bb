/*
 * Keeps the process-wide hooks and starts both probe threads. The IPv6 body does not report its
 * end, so the lambda here does; the NAT body reports its own, so it is passed directly.
 */
#include "common/probes/probes.hpp"

#include "vyx_common/process_global.hpp"

#include "common/probes/nat_probe.hpp"
#include "common/probes/probe_thread.hpp"
#include "common/probes/public_ipv6.hpp"

namespace corvane::common::probes {

ProbeHooks& probe_hooks() {
  static vyx_common::NoDestructor<ProbeHooks> hooks;
  return *hooks;
}

void report_thread_ended(std::string_view probe) {
  const auto& hook = probe_hooks().thread_ended;
  if (hook) hook(probe);
}

void spawn_probe_threads() {
  spawn_detached_thread([] {
    public_ipv6_thread_main();
    report_thread_ended("public-ipv6");
  });
  spawn_detached_thread(nat_probe_thread_main);
}

}  // namespace corvane::common::probes
