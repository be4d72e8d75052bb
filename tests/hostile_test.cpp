// Hostile input to the running service: frames no client should send, and
// local processes that must not get in or must not make the service touch
// anything outside its own directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "ipc/connection.hpp"
#include "served_service.hpp"

namespace corvane::test {
namespace {

std::string records_json(const std::string& config, const std::string& config2) {
  return R"({"t":"SyncConfig","c":[)" + config + "," + config2 + "]}";
}
const std::string kConfig = R"({"id":"123456789","enc_id":"","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})";
const std::string kConfig2 = R"({"rendezvous_server":"","nat_type":0,"serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}})";

struct HostileFrame {
  const char* name;
  std::string bytes;
  bool half_close;  // the peer ends its side after sending
};

std::vector<HostileFrame> hostile_frames() {
  std::vector<HostileFrame> t;
  t.push_back({"largest length header, then nothing", raw_frame_header(0x3FFFFFFF, 4), true});
  t.push_back({"largest length header and a few bytes", raw_frame_header(0x3FFFFFFF, 4) + "[[[[", true});
  t.push_back({"64 MiB frame of [", raw_frame_header(64u << 20, 4) + std::string(64u << 20, '['), false});
  t.push_back({"nesting 100000 deep in c", [] {
                 std::string p = R"({"t":"SyncConfig","c":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
                 return frame_bytes(p);
               }(), false});
  t.push_back({"nesting 129 deep in a record", frame_bytes(records_json(
                   R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}", kConfig2)), false});
  t.push_back({"invalid UTF-8", frame_bytes("{\"t\":\"SyncConfig\",\"c\":\"\xff\xfe\"}"), false});
  t.push_back({"overlong UTF-8 in a record", frame_bytes(records_json(
                   "{\"salt\":\"\xc0\xaf\"}", kConfig2)), false});
  t.push_back({"socks as a string", frame_bytes(records_json(
                   kConfig, R"({"socks":"socks5://127.0.0.1:1"})")), false});
  t.push_back({"three records", frame_bytes(R"({"t":"SyncConfig","c":[{},{},{}]})"), false});
  t.push_back({"duplicate member", frame_bytes(records_json(R"({"id":"1","id":"1"})", kConfig2)), false});
  t.push_back({"record of eight elements", frame_bytes(records_json(R"([1,2,3,4,5,6,7,8])", kConfig2)), false});
  t.push_back({"unterminated string of 1 MiB", frame_bytes(records_json(
                   kConfig, R"({"rendezvous_server":")" + std::string(1 << 20, 'a'))), false});
  t.push_back({"number beyond any float", frame_bytes(records_json(
                   kConfig, R"({"nat_type":)" + std::string(100000, '9') + "}")), false});
  t.push_back({"truncated JSON", frame_bytes(R"({"t":"SyncConfig","c":[{},)"), false});
  t.push_back({"trailing text", frame_bytes(records_json(kConfig, kConfig2) + " x"), false});
  t.push_back({"another message kind", frame_bytes(R"({"t":"SystemInfo","c":null})"), false});
  t.push_back({"NUL bytes", frame_bytes(std::string(64, '\0')), false});
  t.push_back({"half a frame, then the end", raw_frame_header(100, 2) + "{\"t\":", true});
  return t;
}

TEST(Hostile, FramesEndInACloseWithNothingStored) {
  Served s;
  ASSERT_TRUE(s.serving());
  auto baseline = s.read_records();
  ASSERT_TRUE(is_records_reply(baseline));
  std::string file1 = read_file(s.inst().config_file());
  std::string file2 = read_file(s.inst().config2_file());
  long rss_before = resident_kib(s.proc().pid());

  for (const auto& f : hostile_frames()) {
    SCOPED_TRACE(f.name);
    RawSocket c = s.peer().connect();
    ASSERT_TRUE(c);
    // The service may close before it has read everything: a failed send
    // is an acceptable end too.
    (void)c.send_all(f.bytes, milliseconds(20000));
    if (f.half_close) ::shutdown(c.fd(), SHUT_WR);
    std::string reply;
    EXPECT_TRUE(c.wait_closed(milliseconds(20000), &reply));
    EXPECT_EQ(reply, "");
    EXPECT_TRUE(s.proc().running());
    EXPECT_EQ(s.read_records(), baseline);
  }
  EXPECT_EQ(read_file(s.inst().config_file()), file1);
  EXPECT_EQ(read_file(s.inst().config2_file()), file2);
  // No announced length was taken at its word.
  EXPECT_LT(resident_kib(s.proc().pid()) - rss_before, 512 * 1024);
}

// Well-formed records with outsized fields are an ordinary hand-over: the
// reader's tolerance rules apply, the pair is stored and served back.
TEST(Hostile, OutsizedButWellFormedRecordsAreAnOrdinaryHandOver) {
  Served s;
  ASSERT_TRUE(s.serving());
  std::string big(4 << 20, 'h');
  std::string many_options;
  for (int i = 0; i < 10000; ++i) many_options += "\"k" + std::to_string(i) + "\":\"v\",";
  struct Case {
    const char* name;
    std::string config2;
    std::string expect_in_reply;
  } cases[] = {
      {"4 MiB server name", R"({"rendezvous_server":")" + big + R"(","options":{"seq":"1"}})", big},
      {"integer of 30 digits", R"({"nat_type":)" + std::string(30, '9') + R"(,"options":{"seq":"2"}})",
       R"("nat_type":0,)"},
      {"10000 options", R"({"options":{)" + many_options + R"("seq":"3"}})", R"("k9999":"v")"},
  };
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++seq;
    RawSocket conn = s.peer().connect();
    ASSERT_TRUE(send_frame(conn, records_json(kConfig, c.config2)));
    EXPECT_EQ(read_frame(conn, milliseconds(20000)), kSyncAck);
    auto reply = s.read_records(milliseconds(20000));
    ASSERT_TRUE(is_records_reply(reply));
    EXPECT_NE(reply->find(c.expect_in_reply), std::string::npos);
    EXPECT_EQ(config2_file_seq(s.inst().config2_file()), seq);
  }
}

// Admitted peers that announce the largest length a header can hold and
// then keep sending: each connection ends at its header, and nothing that
// follows is taken into the service's memory.
TEST(Hostile, OversizedFrameHeadersEndTheirConnectionsAtOnce) {
  Served s;
  ASSERT_TRUE(s.serving());
  const auto baseline = s.read_records();
  ASSERT_TRUE(is_records_reply(baseline));
  const long peak_before = peak_resident_kib(s.proc().pid());
  ASSERT_GT(peak_before, 0);
  const std::string chunk(1 << 20, 'x');
  std::vector<RawSocket> peers;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    peers.push_back(s.peer().connect());
    RawSocket& c = peers.back();
    // Non-blocking, so that each send keeps its time limit.
    ASSERT_EQ(::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK), 0);
    ASSERT_TRUE(c.send_all(raw_frame_header(0x3FFFFFFF, 4)));
    // 64 MiB at most, until the service's close makes a send fail; what the
    // socket buffers before that is far less.
    size_t sent = 0;
    while (sent < (64u << 20) && c.send_all(chunk, milliseconds(5000))) sent += chunk.size();
    EXPECT_LT(sent, 8u << 20);
    EXPECT_TRUE(c.wait_closed(milliseconds(5000)));
  }
  EXPECT_TRUE(s.proc().running());
  EXPECT_LT(peak_resident_kib(s.proc().pid()) - peak_before, 32 * 1024);
  EXPECT_EQ(s.read_records(), baseline);
}

// `n` escaped characters: two bytes each in JSON, one in a TOML literal
// string.
std::string escaped_run(size_t n, std::string_view pair) {
  std::string t;
  t.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) t += pair;
  return t;
}

// The largest hand-overs the frame cap is made for: two records that each
// just fit their files, with text the JSON writer doubles (a salt of
// backslashes; or an id and a different enc_id of quotes, which share one
// line of the file; beside an option of quotes), are read, stored and
// served back like any other.
TEST(Hostile, HandOverOfTwoRecordsThatJustFitTheirFilesIsTaken) {
  const size_t n = (8u << 20) - 4096;
  // The id is stored sealed, four thirds of its length.
  const size_t id_n = n / 4 * 3 - 64;
  const std::string salt = R"("salt":")" + escaped_run(n, R"(\\)") + R"(")";
  const std::string id = R"("id":")" + escaped_run(id_n, R"(\")") + R"(")";
  struct Case {
    const char* name;
    std::string served;  // a field of the record the reply carries back
    std::string config;
    size_t min_size;
  };
  const Case cases[] = {
      {"salt", salt,
       R"({"id":"123456789","enc_id":"","password":"",)" + salt +
           R"(,"key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})",
       (size_t{32} << 20) - (64u << 10)},
      {"id and enc_id", id,
       "{" + id + R"(,"enc_id":")" + escaped_run(id_n, R"(\")") +
           R"(","password":"","salt":"","key_pair":[[],[]],"key_confirmed":false,"keys_confirmed":{}})",
       size_t{36} << 20},
  };
  const std::string config2 = R"({"rendezvous_server":"rs.example.net:21116","nat_type":1,"serial":3,)"
                              R"("unlock_pin":"","trusted_devices":"","socks":null,"options":{"pad":")" +
                              escaped_run(n, R"(\")") + R"(","seq":"7"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    ASSERT_TRUE(s.serving());
    const std::string frame = records_json(c.config, config2);
    ASSERT_LE(frame.size(), corvane::ipc::IpcConnection::kMaxPayload);
    ASSERT_GT(frame.size(), c.min_size);
    RawSocket conn = s.peer().connect();
    ASSERT_TRUE(conn.send_all(frame_bytes(frame), milliseconds(60000)));
    EXPECT_EQ(read_frame(conn, milliseconds(60000)), kSyncAck) << s.inst().log();
    EXPECT_EQ(config2_file_seq(s.inst().config2_file()), 7);
    auto reply = s.read_records(milliseconds(60000));
    ASSERT_TRUE(is_records_reply(reply));
    EXPECT_EQ(reply_seq(*reply), 7);
    EXPECT_NE(reply->find(c.served), std::string::npos);
  }
}

// ---- hostile local processes ----

std::string canonical_path(const fs::path& p) { return fs::canonical(p).string(); }

std::string optional_uid_of_console() {
  struct stat st {};
  if (::stat("/dev/console", &st) != 0) return "None";
  return "Some(" + std::to_string(st.st_uid) + ")";
}

// A file outside the service's directories that hostile links point at.
struct Victim {
  explicit Victim(const std::string& app) : path("/tmp/" + app + "-victim") { write_file(path, kText); }
  ~Victim() { ::unlink(path.c_str()); }
  bool untouched() const {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && read_file(path) == kText;
  }
  static constexpr const char* kText = "options = { seq = '999' }\n";
  std::string path;
};

TEST(HostilePeers, AnotherUserIsRefusedWithTheRateLimitedLine) {
  Served s;
  ASSERT_TRUE(s.serving());
  // The unprivileged peer must be able to run its executable.
  for (fs::path p = s.inst().bin_dir(); p != s.inst().root().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0755);
  PeerProcess nobody(s.inst().bin_dir() / s.inst().app(), s.inst().socket_path(), kNobody);
  RawSocket c = nobody.connect();
  ASSERT_TRUE(c);
  (void)send_frame(c, kSyncRequest);
  std::string reply;
  EXPECT_TRUE(c.wait_closed(milliseconds(5000), &reply));
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(wait_until([&] {
    return log_has_line(s.inst(),
                        "Rejected unauthorized connection on protected service-scoped IPC channel: postfix=_service, "
                        "peer_uid=Some(65534), active_uid=" + optional_uid_of_console());
  }, milliseconds(5000))) << s.inst().log();
  EXPECT_TRUE(is_records_reply(s.read_records()));
}

TEST(HostilePeers, AnotherExecutableIsRefused) {
  Served s;
  ASSERT_TRUE(s.serving());
  RawSocket c = RawSocket::connect(s.inst().socket_path());
  ASSERT_TRUE(c);
  (void)send_frame(c, kSyncRequest);
  std::string reply;
  EXPECT_TRUE(c.wait_closed(milliseconds(5000), &reply));
  EXPECT_EQ(reply, "");
  std::string pid = std::to_string(::getpid());
  EXPECT_TRUE(wait_until([&] {
    return log_has_line(s.inst(),
                        "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
                        "mismatch: postfix=_service, peer_pid=Some(" + pid + "), err=Peer executable path mismatch on "
                        "ipc channel '_service': peer_pid=" + pid + ", peer_exe='" + canonical_path("/proc/self/exe") +
                        "', current_exe='" + canonical_path(s.inst().service_binary()) + "'");
  }, milliseconds(5000))) << s.inst().log();
}

TEST(HostilePeers, APeerGoneBeforeItIsCheckedIsRefused) {
  Served s;
  ASSERT_TRUE(s.serving());
  ASSERT_EQ(::kill(s.proc().pid(), SIGSTOP), 0);
  RawSocket c;
  pid_t gone = -1;
  {
    PeerProcess short_lived(s.inst().bin_dir() / s.inst().app(), s.inst().socket_path());
    gone = short_lived.pid();
    c = short_lived.connect();
  }  // the peer exits and is reaped while its connection waits to be accepted
  ASSERT_TRUE(c);
  ASSERT_EQ(::kill(s.proc().pid(), SIGCONT), 0);
  std::string reply;
  EXPECT_TRUE(c.wait_closed(milliseconds(5000), &reply));
  EXPECT_EQ(reply, "");
  std::string pid = std::to_string(gone);
  EXPECT_TRUE(wait_until([&] {
    return log_has_line(s.inst(),
                        "Rejected unauthorized connection on protected service-scoped IPC channel due to executable "
                        "mismatch: postfix=_service, peer_pid=Some(" + pid + "), err=Failed to query peer process "
                        "path from pid " + pid);
  }, milliseconds(5000))) << s.inst().log();
  EXPECT_TRUE(is_records_reply(s.read_records()));
}

// A peer's executable path is text the peer chose: a newline in it must
// not start a log line of its own.
TEST(HostilePeers, PeerPathWithANewlineStaysOnItsLine) {
  Served s;
  ASSERT_TRUE(s.serving());
  const std::string forged = "[2026-01-01 00:00:00.000000 +00:00] INFO [src/ipc/server.cpp:1] forged";
  fs::path exe = s.inst().root() / ("x\n" + forged) / "service";
  install_file(VYX_PEER_BINARY, exe);
  PeerProcess peer(exe, s.inst().socket_path());
  RawSocket c = peer.connect();
  ASSERT_TRUE(c);
  (void)send_frame(c, kSyncRequest);
  EXPECT_TRUE(c.wait_closed(milliseconds(5000)));
  const std::string escaped = canonical_path(s.inst().root()) + "/x\\n" + forged + "/service";
  EXPECT_TRUE(wait_until([&] {
    return s.inst().log_contains("peer_exe='" + escaped + "', current_exe='" +
                                 canonical_path(s.inst().service_binary()) + "'\n");
  }, milliseconds(5000))) << s.inst().log();
  EXPECT_FALSE(s.inst().log_contains("\n" + forged)) << s.inst().log();
}

// Refused peers in a burst, of a foreign executable or sending what the
// channel does not take, write at most one line of each kind per 5 seconds.
TEST(HostilePeers, BurstsOfRefusedPeersWriteBoundedLines) {
  Served s;
  ASSERT_TRUE(s.serving());
  const std::string mismatch = "due to executable mismatch: postfix=_service";
  const std::string non_sync = "Rejected non-sync data on protected _service IPC channel";
  constexpr int kBurst = 20;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) {
    RawSocket foreign = RawSocket::connect(s.inst().socket_path());  // this test's own executable
    ASSERT_TRUE(foreign);
    EXPECT_TRUE(foreign.wait_closed(milliseconds(5000)));
    RawSocket own = s.peer().connect();
    ASSERT_TRUE(send_frame(own, R"({"t":"SystemInfo","c":null})"));
    EXPECT_TRUE(own.wait_closed(milliseconds(5000)));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(wait_until([&] { return s.inst().log_contains(mismatch) && s.inst().log_contains(non_sync); },
                         milliseconds(5000)));
  const size_t windows = static_cast<size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 5 + 1);
  EXPECT_LE(s.inst().log_count(mismatch), windows) << s.inst().log();
  EXPECT_LE(s.inst().log_count(non_sync), windows) << s.inst().log();
  EXPECT_TRUE(is_records_reply(s.read_records()));
}

TEST(HostilePeers, SymlinkAtTheSocketPathIsRemovedNotFollowed) {
  std::unique_ptr<Victim> victim;
  Served s([&](ServiceInstall& inst) {
    victim = std::make_unique<Victim>(inst.app());
    fs::create_directories(inst.socket_dir());
    ::chmod(inst.socket_dir().c_str(), 0711);
    fs::create_symlink(victim->path, inst.socket_path());
  });
  ASSERT_TRUE(s.serving());
  EXPECT_TRUE(victim->untouched());
  struct stat st {};
  ASSERT_EQ(::lstat(s.inst().socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_TRUE(is_records_reply(s.read_records()));
}

TEST(HostilePeers, SymlinkAtThePidFileIsNeitherFollowedNorReplaced) {
  std::unique_ptr<Victim> victim;
  Served s([&](ServiceInstall& inst) {
    victim = std::make_unique<Victim>(inst.app());
    fs::create_directories(inst.socket_dir());
    ::chmod(inst.socket_dir().c_str(), 0711);
    fs::create_symlink(victim->path, inst.pid_path());
  }, /*pid_file=*/false);
  ASSERT_TRUE(s.serving());
  EXPECT_TRUE(is_records_reply(s.read_records()));
  EXPECT_TRUE(victim->untouched());
  EXPECT_TRUE(fs::is_symlink(s.inst().pid_path()));
  EXPECT_TRUE(wait_until([&] {
    return s.inst().log_contains("] Failed to write pid file for postfix '_service', path='" + s.inst().pid_path() +
                                 "', err=failed to open pid file with no-follow '" + s.inst().pid_path() + "': ");
  }, milliseconds(5000))) << s.inst().log();
}

TEST(HostilePeers, SymlinksInTheSettingsDirectoryAreReplacedNotFollowed) {
  std::unique_ptr<Victim> victim;
  Served s([&](ServiceInstall& inst) {
    victim = std::make_unique<Victim>(inst.app());
    fs::create_directories(inst.settings_dir());
    fs::create_symlink(victim->path, inst.config2_file());
    fs::create_symlink(victim->path, inst.config_file());
  });
  ASSERT_TRUE(s.serving());
  RawSocket c = s.peer().connect();
  ASSERT_TRUE(send_frame(c, hand_over_json(5)));
  EXPECT_EQ(read_frame(c), kSyncAck);
  EXPECT_TRUE(victim->untouched());
  EXPECT_FALSE(fs::is_symlink(s.inst().config2_file()));
  EXPECT_FALSE(fs::is_symlink(s.inst().config_file()));
  EXPECT_EQ(config2_file_seq(s.inst().config2_file()), 5);
  EXPECT_EQ(config_file_seq(s.inst().config_file()), 5);
  EXPECT_EQ(file_mode(s.inst().config2_file()), 0600u);
}

TEST(HostilePeers, SocketDirectoryOfAnotherUserIsTakenBackAndScrubbed) {
  std::unique_ptr<Victim> victim;
  Served s([&](ServiceInstall& inst) {
    victim = std::make_unique<Victim>(inst.app());
    fs::create_directories(inst.socket_dir());
    ::chown(inst.socket_dir().c_str(), kNobody, kNobody);
    ::chmod(inst.socket_dir().c_str(), 0777);
    // What the other user left: a socket stand-in, a pid file naming init,
    // and a link of its own.
    write_file(inst.socket_path(), "not a socket");
    ::chown(inst.socket_path().c_str(), kNobody, kNobody);
    write_file(inst.pid_path(), "1");
    ::chown(inst.pid_path().c_str(), kNobody, kNobody);
    fs::create_symlink(victim->path, inst.socket_dir() + "/planted");
  });
  ASSERT_TRUE(s.serving()) << s.inst().log();
  EXPECT_EQ(file_owner(s.inst().socket_dir()), 0u);
  EXPECT_EQ(file_mode(s.inst().socket_dir()), 0711u);
  EXPECT_EQ(file_owner(s.inst().pid_path()), 0u);
  EXPECT_EQ(file_mode(s.inst().pid_path()), 0600u);
  EXPECT_EQ(file_mode(s.inst().socket_path()), 0666u);
  EXPECT_TRUE(victim->untouched());
  EXPECT_TRUE(is_records_reply(s.read_records()));
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// A home another user controls, with that user's links at the log folder
// and at the preferences folder into a directory only root may use: the
// service neither reads what they point at nor creates anything there; it
// serves the defaults (and, its log folder refused, logs nowhere).
TEST(HostilePeers, HomeOfAnotherUserWithPlantedLinksIsNeitherReadNorWritten) {
  ServiceInstall inst;
  PeerProcess peer(inst.install_peer(inst.app()), inst.socket_path());
  const fs::path vault = inst.root() / "vault";
  fs::create_directory(vault);
  ::chmod(vault.c_str(), 0700);
  write_file(vault / (inst.app() + "2.toml"), Victim::kText);
  const fs::path logs = inst.home() / "Library" / "Logs" / inst.app();
  fs::create_directories(logs);
  fs::create_directories(inst.settings_dir().parent_path());
  for (const fs::path& link : {logs / "service", inst.settings_dir()}) {
    fs::create_symlink(vault, link);
    ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
  }
  for (fs::path d = logs; d != inst.home().parent_path(); d = d.parent_path())
    ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(inst.settings_dir().parent_path().c_str(), kNobody, kNobody), 0);

  ServiceProcess proc(inst);
  ASSERT_TRUE(wait_until([&] { return read_file(inst.pid_path()) == std::to_string(proc.pid()); },
                         milliseconds(15000)));
  RawSocket c = peer.connect();
  ASSERT_TRUE(send_frame(c, kSyncRequest));
  auto records = read_frame(c);
  ASSERT_TRUE(is_records_reply(records));
  EXPECT_EQ(records->find("999"), std::string::npos) << *records;
  ASSERT_TRUE(send_frame(c, hand_over_json(5)));
  EXPECT_EQ(read_frame(c), kSyncAck);
  std::vector<fs::path> in_vault(fs::directory_iterator(vault), fs::directory_iterator{});
  EXPECT_EQ(in_vault, std::vector<fs::path>{vault / (inst.app() + "2.toml")});
  EXPECT_EQ(read_file(vault / (inst.app() + "2.toml")), Victim::kText);
  EXPECT_TRUE(proc.running());
  ::chown(inst.home().c_str(), 0, 0);
}

}  // namespace
}  // namespace corvane::test

namespace corvane::test {
namespace {

// A settings folder of root's that is sticky and open to all: another user
// may leave a settings file of theirs in it, naming a rendezvous server and
// options of their choice. The service reads it as it would a file it
// cannot open (the defaults) and serves none of it.
TEST(HostilePeers, SettingsFileAnotherUserLeftInASharedFolderIsNotServed) {
  Served s([&](ServiceInstall& inst) {
    fs::create_directories(inst.settings_dir());
    ASSERT_EQ(::chmod(inst.settings_dir().c_str(), 01777), 0);
    const int folder = ::open(inst.settings_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const std::string name = inst.app() + "2.toml";
    const std::string text = "rendezvous_server = '127.0.0.9:21116'\n[options]\nplanted-option = 'Y'\n";
    Child child = fork_as_user([&] {
      const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
    });
    EXPECT_EQ(child.wait_for(milliseconds(10000)), 0);
    ::close(folder);
  });
  ASSERT_TRUE(s.serving()) << s.inst().log();
  auto records = s.read_records();
  ASSERT_TRUE(is_records_reply(records));
  EXPECT_EQ(records->find("127.0.0.9"), std::string::npos) << *records;
  EXPECT_EQ(records->find("planted-option"), std::string::npos) << *records;
  EXPECT_TRUE(s.inst().log_contains("Failed to load config '" + s.inst().config2_file().string() +
                                    "': Failed to load configuration file"))
      << s.inst().log();
}

}  // namespace
}  // namespace corvane::test
