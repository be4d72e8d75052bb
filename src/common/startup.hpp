#pragma once

namespace corvane::common {

// Reopens a closed standard input, output or error on /dev/null and ignores
// SIGPIPE, so a peer that goes away is an error value, not a signal.
void prepare_process();

}  // namespace corvane::common
