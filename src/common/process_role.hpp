// The two process-role flags, taken from the first argument after the
// program path: a server process gets "--server"; a main process gets no
// argument or one that does not begin with "--". The service runs without
// arguments, so it is a main process and not a server process.
#pragma once

#include <string>
#include <vector>

namespace corvane::common {

struct ProcessRole {
  bool server = false;
  bool main = true;
  bool operator==(const ProcessRole&) const = default;
};

// `args` is the whole command line, the program path first.
ProcessRole process_role_from_args(const std::vector<std::string>& args);

// From this process's command line, computed once on first use.
bool is_server_process();
bool is_main_process();

}  // namespace corvane::common
