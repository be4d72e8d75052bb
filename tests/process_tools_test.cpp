// The hostile-peer and load tests rely on these tools doing what they claim:
// a dropped child really is unprivileged, a lowered limit really bites, and
// a hanging child never hangs the test.
#include "vyx_test/process_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using namespace corvane::test;
using namespace std::chrono_literals;

TEST(ProcessTools, DroppedChildIsUnprivileged) {
  Child child = fork_as_user([] {
    // The exit code names the failing step: 1 for a wrong user or group, 2 for a file that opened
    // although it should not.
    if (::geteuid() != kNobody || ::getegid() != kNobody) return 1;
    // Root could open this; nobody cannot.
    return ::open("/proc/1/environ", O_RDONLY) < 0 ? 0 : 2;
  });
  EXPECT_EQ(child.wait_for(5000ms), 0);
}

TEST(ProcessTools, LoweredDescriptorLimitOfAnotherProcessBites) {
  // The pipe holds the child back until its limit has been lowered from outside; otherwise it
  // could open all its files too early.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  Child child = Child::fork([&] {
    char c;
    if (::read(go[0], &c, 1) != 1) return 3;
    // With descriptor numbers capped at 16, 64 attempts must run into EMFILE.
    for (int i = 0; i < 64; ++i)
      if (::open("/dev/null", O_RDONLY) < 0) return errno == EMFILE ? 0 : 2;
    return 1;
  });
  ASSERT_TRUE(set_nofile_limit(child.pid(), 16, 16));
  auto lim = nofile_limit(child.pid());
  ASSERT_TRUE(lim);
  EXPECT_EQ(lim->rlim_cur, 16u);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(child.wait_for(5000ms), 0);
  ::close(go[0]);
  ::close(go[1]);
}

TEST(ProcessTools, HangingChildrenAreKilledAtTheDeadline) {
  auto codes = run_forked(3, [](int i) {
    if (i == 1) ::pause();
    return i == 1 ? 1 : 0;
  }, 500ms);
  // The paused child gives -1 at the deadline, not its own 1, and its siblings' results keep their
  // places.
  EXPECT_EQ(codes, (std::vector<int>{0, -1, 0}));
}

TEST(ProcessTools, RawSocketSeesTheServerClose) {
  std::string path = "/tmp/vyx-tools-" + std::to_string(::getpid()) + ".sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ::unlink(path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  RawSocket client = RawSocket::connect(path);
  ASSERT_TRUE(client);
  // Connecting succeeds before accept because the listen queue takes the client, so the connection
  // counts as open here.
  EXPECT_FALSE(client.wait_closed(50ms));
  int s = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  ASSERT_EQ(::write(s, "abc", 3), 3);
  EXPECT_EQ(client.read_exact(3, 1000ms), "abc");
  ::close(s);
  EXPECT_TRUE(client.wait_closed(1000ms));
  ::close(lfd);
  ::unlink(path.c_str());
  // The header is (length << 2) | (size - 1), low byte first: length 1 in 2 bytes gives 4 | 1 = 5.
  // The explicit string length keeps the zero byte.
  EXPECT_EQ(raw_frame_header(1, 2), std::string("\x05\x00", 2));
  EXPECT_EQ(raw_frame_header(0x3FFFFFFF, 4), "\xFF\xFF\xFF\xFF");
}
