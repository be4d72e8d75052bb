// Drives tests/tools/envelope_tool with the case file beside it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

// One line of the case file, split at its first two bars into label, input and expected output.
struct ToolCase {
  std::string label, input, expected;
};

// Strips spaces only, so tabs stay. For "  ab " the first kept index is 2 and the last is 3, which
// gives a length of 2.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

// Lets the case file space out its expected output for reading. The comparison is exact, so a tool
// output line that contains a space cannot match any case.
std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

std::vector<ToolCase> read_cases(const std::string& path) {
  std::ifstream in(path);
  std::vector<ToolCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (trim(line).empty() || line[0] == '#') continue;
    // An input cannot contain a bar, while later bars stay in the expected part. With no bar at
    // all, a + 1 wraps to 0 and the second search fails as well.
    auto a = line.find('|'), b = line.find('|', a + 1);
    if (a == std::string::npos || b == std::string::npos) throw std::runtime_error("bad case line: " + line);
    cases.push_back({trim(line.substr(0, a)), trim(line.substr(a + 1, b - a - 1)),
                     without_spaces(line.substr(b + 1))});
  }
  return cases;
}

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs the tool with `input` on its standard input (a private temporary
// file) and collects its standard output.
ToolRun run_tool(const std::string& input) {
  char path[] = "/tmp/envelope_tool_input.XXXXXX";
  int in_fd = ::mkstemp(path);
  if (in_fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(path);
  // The child shares this descriptor's file offset, so without the seek the tool would start
  // reading at the end and see no input.
  if (::write(in_fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()) || ::lseek(in_fd, 0, SEEK_SET) != 0)
    throw std::runtime_error("cannot write the tool's input");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out[1], 1);
    ::execl(VYX_ENVELOPE_TOOL, VYX_ENVELOPE_TOOL, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in_fd);
  ::close(out[1]);
  ToolRun run;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  // The wait comes after the output has been read to its end; waiting first could hang once the
  // tool filled the pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal gives -1, and a tool that could not be started gives 127.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(EnvelopeTool, EveryCaseOfTheCaseFileGivesItsOutput) {
  auto cases = read_cases(VYX_ENVELOPE_CASES);
  // A case file that cannot be opened reads as no cases, which would otherwise pass unnoticed.
  ASSERT_GT(cases.size(), 0u);
  std::string input;
  // One run serves all cases, so output line n must answer case n.
  for (const auto& c : cases) input += c.input + "\n";
  auto result = run_tool(input);
  ASSERT_EQ(result.status, 0);
  std::istringstream out(result.output);
  for (const auto& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(out, line)) << "no output line for: " << c.label;
    EXPECT_EQ(line, c.expected) << c.label;
  }
  std::string extra;
  EXPECT_FALSE(std::getline(out, extra)) << "extra output: " << extra;
}

}  // namespace
}  // namespace corvane
