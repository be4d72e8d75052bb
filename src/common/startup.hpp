#pragma once

#include <string_view>

namespace corvane::common {

// Reopens a closed standard input, output or error on /dev/null and ignores
// SIGPIPE, so a peer that goes away is an error value, not a signal.
void prepare_process();

// The argument with which the codec check runs this process's executable.
inline constexpr std::string_view kCheckHwcodecArgument = "--check-hwcodec-config";
// This process is such a codec check child: it must end at once and never
// become a second server that could judge the first one dead and take its
// socket, or rotate its log.
bool is_hwcodec_check_child(int argc, char** argv);

}  // namespace corvane::common
