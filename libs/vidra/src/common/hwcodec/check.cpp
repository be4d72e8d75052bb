/*
 * Runs a check program at most once per process and logs how it ended. The entry point tests the
 * option and the cached configuration, sets a guard under the lock and detaches a thread. That
 * thread copies the settings, spawns the program and polls it for a limited number of rounds,
 * killing it if it outlasts them. Only the exit status is observed here; no configuration is read
 * from the child. Settings must be in place before the thread copies them.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <mutex>
#include <source_location>
#include <thread>

#include "vidra/common/hwcodec.hpp"
#include "vyx_common/config2.hpp"
#include "vyx_common/io_error.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/process_global.hpp"

// Declared at global scope because inside the namespace it would name a different variable from
// the C library's. The child inherits this environment.
extern char** environ;

namespace vidra {

namespace {

constexpr const char* kTarget = "vidra::common::hwcodec";
constexpr const char* kCheckArgument = "--check-hwcodec-config";
constexpr std::string_view kDeletedSuffix = " (deleted)";

// The lock guards both the settings and the guard flag, as callers and the check thread reach them
// from different threads.
struct CheckState {
  std::mutex lock;
  HwcodecCheckSettings settings;
  bool started = false;  // the once-guard: set when the thread is started
};
CheckState& check_state() {
  static vyx_common::NoDestructor<CheckState> s;
  return *s;
}

// strerrordesc_np returns null for an unknown number, which must not reach the formatter.
const char* error_description(int e) {
  const char* d = strerrordesc_np(e);
  return d ? d : "Unknown error";
}
// For ECHILD, which is 10 on Linux, this gives "No child processes (os error 10)".
std::string os_error_text(int e) { return fmt::format("{} (os error {})", error_description(e), e); }

// The child, held through a pidfd so that neither a signal nor a wait can
// reach another process that reused its id.
class Child {
 public:
  // Takes ownership of the descriptor, which the destructor closes. Copying is deleted so that it
  // is closed only once.
  explicit Child(int pidfd) : pidfd_(pidfd) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { ::close(pidfd_); }

  enum class State { Running, Exited, Gone, Failed };
  struct Poll {
    State state = State::Running;
    std::string status;  // Exited: the status text; Gone, Failed: the error text
  };

  // Collects the child's end, either blocking or as a quick look. An Exited result also reaps the
  // child, so a later call would report Gone; callers must keep the first result.
  Poll wait(bool block) {
    // Zeroed so that si_pid is 0 unless waitid fills it in; that is how a child still running is
    // recognised below.
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | (block ? 0 : WNOHANG));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      // Saved at once, since the formatting that follows may change errno.
      int e = errno;
      // Reaped elsewhere (or never ours): it has ended either way.
      return Poll{e == ECHILD ? State::Gone : State::Failed, os_error_text(e)};
    }
    if (info.si_pid == 0) return Poll{State::Running, {}};
    return Poll{State::Exited, child_status_text(info.si_code, info.si_status)};
  }

  // Only sends the signal. The child remains to be reaped by a later wait.
  std::expected<void, vyx_common::IoError> kill() {
    if (::pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) != 0) return std::unexpected(vyx_common::IoError::os_last());
    return {};
  }

 private:
  int pidfd_;
};

std::optional<std::string> running_executable() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink neither terminates the text nor reports truncation, so a completely filled buffer
  // counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return executable_from_link_text(std::string_view(buf, static_cast<size_t>(n)));
}

// posix_spawn without a PATH search; every descriptor above 2 is closed in
// the child, so it sees only the standard streams it inherits.
std::optional<Child> spawn_child(const std::string& program) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  // argv needs writable char pointers, hence the local copies; they must live until posix_spawn
  // returns.
  std::string arg0 = program;
  std::string arg1 = kCheckArgument;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // The error number is the return value; errno is not the place to look.
  int r = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return std::nullopt;
  // Our own unreaped child: its id cannot be reused before we wait for it.
  int pidfd = ::pidfd_open(pid, 0);
  // Without a pidfd the child could not be supervised, so it is killed and reaped here and leaves
  // no zombie.
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // Built in place because Child can be neither copied nor moved.
  return std::optional<Child>(std::in_place, pidfd);
}

// With the default settings this takes up to 30 polls of 1000 ms, so about 30 seconds, plus a 30
// ms pause. Each round sleeps first, so even a child that ends at once is noticed only after one
// interval.
void run_check(const HwcodecCheckSettings& settings) {
  std::optional<std::string> program = settings.executable ? settings.executable : running_executable();
  if (!program) return;
  auto child = spawn_child(*program);
  if (!child) return;

  std::optional<Child::Poll> ended;
  for (int i = 0; i < settings.polls && !ended; ++i) {
    std::this_thread::sleep_for(settings.poll_interval);
    auto p = child->wait(false);
    // A failed query counts as still running.
    if (p.state == Child::State::Exited || p.state == Child::State::Gone) ended = std::move(p);
  }
  if (!ended) {
    if (auto k = child->kill(); !k) {
      auto where = std::source_location::current();
      LOG_DEBUG(kTarget, "{}, {}:{}:{}:{}", k.error().debug(), kTarget, where.file_name(), where.line(),
                where.column());
    }
  }
  // Gives a killed child a moment to end, so that the look below can usually report its status
  // without blocking.
  std::this_thread::sleep_for(settings.pause_before_report);

  // A result from the loop has to be reused: that child is already reaped, and asking again would
  // log an error instead of its status.
  Child::Poll last = ended ? std::move(*ended) : child->wait(false);
  switch (last.state) {
    case Child::State::Exited:
      LOG_INFO(kTarget, "Check hwcodec config, exit with: {}", last.status);
      break;
    case Child::State::Running: {
      LOG_INFO(kTarget, "Check hwcodec config, status not ready yet, let's really wait");
      auto waited = child->wait(true);
      LOG_INFO(kTarget, "Check hwcodec config, wait result: {}", waited.status);
      break;
    }
    case Child::State::Gone:
    case Child::State::Failed:
      LOG_ERROR(kTarget, "Check hwcodec config, error attempting to wait: {}", last.status);
      break;
  }
}

// The settings are copied so that the lock is not held for the whole run, which would block
// callers of hwcodec_check.
void check_hwcodec_config_child() {
  HwcodecCheckSettings settings;
  {
    auto& s = check_state();
    std::lock_guard lk(s.lock);
    settings = s.settings;
  }
  try {
    run_check(settings);
  } catch (...) {
    // Nothing escapes a thread body; the check simply gave no result.
  }
  // Reached also when run_check returned early or threw, so a waiting test is told in those cases
  // too.
  if (settings.on_finished) settings.on_finished();
}

}  // namespace

// Returns the link text unchanged for "/opt/app", and none for "/opt/app/", "/opt/.." or "/opt/app
// (deleted)".
std::optional<std::string> executable_from_link_text(std::string_view link) {
  if (link.ends_with(kDeletedSuffix)) return std::nullopt;
  if (link.empty() || link.back() == '/') return std::nullopt;
  auto slash = link.rfind('/');
  std::string_view file = slash == std::string_view::npos ? link : link.substr(slash + 1);
  if (file == "." || file == "..") return std::nullopt;
  return std::string(link);
}

// The meaning of status depends on code: an exit code for CLD_EXITED, otherwise a signal number.
// Signal 11 with CLD_DUMPED gives "signal: 11 (SIGSEGV) (core dumped)".
std::string child_status_text(int code, int status) {
  if (code == CLD_EXITED) return fmt::format("exit status: {}", status);
  // Returns the name without its SIG prefix, or null for an unknown number, in which case the
  // number stands alone.
  const char* abbrev = sigabbrev_np(status);
  std::string name = abbrev ? fmt::format(" (SIG{})", abbrev) : std::string();
  std::string core = code == CLD_DUMPED ? " (core dumped)" : "";
  if (code == CLD_STOPPED) return fmt::format("stopped (not terminated) by signal: {}{}", status, name);
  if (code == CLD_CONTINUED) return "continued (WIFCONTINUED)";
  return fmt::format("signal: {}{}{}", status, name, core);
}

void set_hwcodec_check_settings(HwcodecCheckSettings settings) {
  auto& s = check_state();
  std::lock_guard lk(s.lock);
  s.settings = std::move(settings);
}

void hwcodec_check() {
  // Both early returns come before the guard is set, so a later call can still start the check
  // once the option has changed.
  if (vyx_common::config2_option("enable-hwcodec") == "N") return;
  if (hwcodec_config_ready()) return;
  auto& s = check_state();
  std::lock_guard lk(s.lock);
  if (s.started) return;
  s.started = true;
  try {
    std::thread(check_hwcodec_config_child).detach();
  } catch (...) {
    // No thread, no check; the guard stays done.
  }
}

}  // namespace vidra
