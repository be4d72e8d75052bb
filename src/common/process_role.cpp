/*
 * Splits the process's own command line into arguments, derives the role flags from the second one
 * and keeps the result for both queries.
 */
#include "common/process_role.hpp"

#include <fstream>
#include <iterator>

namespace corvane::common {

namespace {

// /proc/self/cmdline: the arguments, each ended by a NUL.
std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // A last argument without its closing NUL is still taken whole.
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

const ProcessRole& own_role() {
  static const ProcessRole role = process_role_from_args(own_command_line());
  return role;
}

}  // namespace

ProcessRole process_role_from_args(const std::vector<std::string>& args) {
  // An unreadable command line gives an empty list, which also lands here as a main process.
  if (args.size() < 2) return ProcessRole{false, true};
  const std::string& first = args[1];
  // "--server" gives {true, false}, "--other" gives {false, false} and "other" gives {false,
  // true}.
  return ProcessRole{first == "--server", !first.starts_with("--")};
}

bool is_server_process() { return own_role().server; }
bool is_main_process() { return own_role().main; }

}  // namespace corvane::common
