// Peers of the connect tests, all on 127.0.0.1: real programs (tinyproxy,
// microsocks, dante, nginx, websocketd) started from a config file in the
// test's own temporary directory, an echo server, a counting forwarder, a
// TLS server, and certificates made with OpenSSL.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vyx_test/net_test_support.hpp"

// Handed to posix_spawn so that a peer inherits the test's environment.
extern char** environ;

namespace vyx_common::test {

inline const boost::asio::ip::address kLoopback = boost::asio::ip::make_address("127.0.0.1");

// A port that was free a moment ago.
inline uint16_t free_port() {
  // Bound just to learn a port number from the system; the listener goes at return, which leaves
  // the number for a peer's configuration.
  Listener l(kLoopback);
  return l.endpoint.port();
}

// Whether something accepts on 127.0.0.1:port within the time.
inline bool wait_accepting(uint16_t port, int timeout_ms = 20000) {
  // The steady clock keeps the wait at its length when the wall clock is set.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    // A new socket for each try, because a socket whose connect failed cannot be relied on for
    // another one. It is closed at the end of the turn.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    boost::asio::ip::tcp::endpoint ep(kLoopback, port);
    // The try that succeeds is a real connection, which the peer sees open and close at once.
    if (::connect(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A temporary directory, removed with everything in it.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template must be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/vyx-net-XXXXXX";
    path = ::mkdtemp(tmpl);
    // mkdtemp gives access to the owner alone. A peer that drops to another user, as the tinyproxy
    // and dante configurations ask, must still be able to enter the directory.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name, const std::string& content) const {
    auto p = path / name;
    // The stream is a temporary, so the content is flushed and the file closed before the path is
    // given to a peer.
    std::ofstream(p) << content;
    std::filesystem::permissions(p, std::filesystem::perms(0644));
    return p;
  }
};

// A program run in the foreground, stopped (SIGTERM, then SIGKILL) and
// reaped when the value goes.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, const std::filesystem::path& output) {
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which is a parameter by value and so outlives
    // the spawn. The array must end with a null pointer.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Must follow the open of descriptor 1: descriptor 2 copies whatever 1 is at that moment. The
    // other way round, error output would go to the test's own output.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // args[0] is used as a path with no search through PATH, hence the absolute program names
    // below.
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number itself and does not report it through errno.
    if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + os_error_message(rc));
  }
  ~PeerProcess() {
    // kill with -1 would signal every process the user may signal, and with 0 the test's own
    // group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 200 turns of 10 ms give the program about two seconds to end by itself before SIGKILL.
    for (int i = 0; i < 200; ++i) {
      // With WNOHANG the call returns 0 while the program still runs, and its pid once it has been
      // reaped.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Two owners of one pid would signal and reap it twice, the second time perhaps hitting an
  // unrelated process with a reused number.
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// Accepts on 127.0.0.1 and runs `serve` for each connection on its own
// thread; counts the connections.
class ThreadedServer {
 public:
  explicit ThreadedServer(std::function<void(UniqueFd)> serve) : serve_(std::move(serve)) {
    // Started in the constructor body, when the members the thread uses are already built.
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{listener_.fd.get(), POLLIN, 0};
        // Wakes at least every 50 ms. The stop flag is looked at when no connection is waiting, so
        // those already queued are still accepted and counted.
        if (::poll(&p, 1, 50) <= 0) {
          if (stop_) return;
          continue;
        }
        UniqueFd c(::accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) continue;
        // Counted before the worker starts, so a connection counts even if `serve` gives up on it
        // at once.
        ++accepted_;
        std::lock_guard lock(mutex_);
        // The worker owns the descriptor and closes it when `serve` is done. The lambda is mutable
        // because the descriptor is moved out of it.
        workers_.emplace_back([this, fd = std::move(c)]() mutable { serve_(std::move(fd)); });
      }
    });
  }
  ~ThreadedServer() {
    // The order matters: after the flag is set, joining the accept thread ensures that no worker
    // is added while the list is joined. The workers must watch stopping() themselves, or the last
    // joins wait for as long as their clients stay.
    stop_ = true;
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& w : workers_) w.join();
  }
  uint16_t port() const { return listener_.endpoint.port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  int accepted() const { return accepted_; }
  // For the `serve` functions, which pass it to poll_read or test it in their own loops.
  const std::atomic<bool>& stopping() const { return stop_; }

 private:
  Listener listener_{kLoopback};
  std::function<void(UniqueFd)> serve_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// Reads with a short poll so a stopping server's workers end.
inline ssize_t poll_read(int fd, uint8_t* buf, size_t n, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r < 0) return -1;
    if (r == 0) continue;
    // The result is a positive count, 0 when the peer has closed, or -1 on an error.
    return ::recv(fd, buf, n, 0);
  }
  // A stop looks like the end of the stream, so callers need a single test for n <= 0 to finish.
  return 0;
}

// Reads until a request head is complete (its empty line has arrived):
// everything read so far, or nullopt when the stream ends or the server
// stops first.
inline std::optional<std::string> read_request_head(int fd, const std::atomic<bool>& stop) {
  std::string request;
  uint8_t buf[4096];
  // The whole text is searched after each read, so an empty line split between two reads is still
  // found. Bytes that arrived behind the head stay in the result.
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = poll_read(fd, buf, sizeof buf, stop);
    if (n <= 0) return std::nullopt;
    request.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  return request;
}

// Echoes every byte back.
class EchoServer {
 public:
  EchoServer()
      : server_([this](UniqueFd fd) {
          uint8_t buf[4096];
          for (;;) {
            // server_ is named here before it is built, which works because the lambda first runs
            // when a connection comes in.
            ssize_t n = poll_read(fd.get(), buf, sizeof buf, server_.stopping());
            if (n <= 0) return;
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end
            // the whole test program. A short send also ends the connection.
            if (::send(fd.get(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  std::string address() const { return server_.address(); }

 private:
  ThreadedServer server_;
};

// Relays every connection to 127.0.0.1:to_port, counting connections.
class CountingForwarder {
 public:
  explicit CountingForwarder(uint16_t to_port)
      : server_([this, to_port](UniqueFd client) {
          UniqueFd up(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
          boost::asio::ip::tcp::endpoint ep(kLoopback, to_port);
          // When the target refuses, returning closes the client's side too, and the connection
          // has been counted all the same.
          if (::connect(up.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return;
          uint8_t buf[16384];
          while (!server_.stopping()) {
            // Index 0 is the client and index 1 the target; the loop below picks the direction
            // from that index.
            pollfd p[2] = {{client.get(), POLLIN, 0}, {up.get(), POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
              // Hang-ups and errors also lead to recv, which then reports the end. Testing POLLIN
              // alone could leave the loop spinning on a closed socket.
              if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
              int from = i == 0 ? client.get() : up.get(), to = i == 0 ? up.get() : client.get();
              ssize_t n = ::recv(from, buf, sizeof buf, 0);
              // The end of one direction closes both, so a half-closed connection is not kept up.
              if (n <= 0) return;
              if (::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }

 private:
  ThreadedServer server_;
};

// Certificates for 127.0.0.1 / "localhost" made with OpenSSL, as PEM files.
struct TestCertificates {
  std::string ca;            // the CA certificate
  std::string valid_cert, valid_key;            // signed by the CA
  std::string self_signed_cert, self_signed_key;
  std::string expired_cert, expired_key;        // signed by the CA, expired
  std::string wrong_name_cert, wrong_name_key;  // signed by the CA, for another name
  std::string other_ip_cert, other_ip_key;      // signed by the CA, for 127.0.0.2 only
  std::string cn_only_cert, cn_only_key;        // signed by the CA, CN=localhost and no subjectAltName
  std::vector<unsigned char> ca_der;

  explicit TestCertificates(const TempDir& dir) {
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    // No issuer and its own key as the signing key make this certificate self-signed. It is valid
    // for 3600 seconds from now.
    X509* ca_x = make(ca_key, nullptr, ca_key, "Test CA", {}, true, 0, 3600);
    ca = write_cert(dir, "ca.pem", ca_x);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is copied and
    // then released with OPENSSL_free.
    int n = i2d_X509(ca_x, &der);
    ca_der.assign(der, der + n);
    OPENSSL_free(der);
    // Makes a new key for each leaf, and writes certificate and key as name.pem and name.key. The
    // paths go back through the two references, so `dir` must outlive their use.
    auto leaf = [&](const std::string& name, X509* issuer, EVP_PKEY* issuer_key, const char* san, long from,
                    long to, std::string& cert, std::string& key, const char* cn = "leaf") {
      EVP_PKEY* k = EVP_EC_gen("P-256");
      // Without an issuer the leaf's own key signs it, which is how the self-signed one comes
      // about.
      X509* x = make(k, issuer, issuer ? issuer_key : k, cn, san, false, from, to);
      cert = write_cert(dir, name + ".pem", x);
      key = write_key(dir, name + ".key", k);
      X509_free(x);
      EVP_PKEY_free(k);
    };
    const char* san = "DNS:localhost,IP:127.0.0.1";
    leaf("valid", ca_x, ca_key, san, 0, 3600, valid_cert, valid_key);
    leaf("self", nullptr, nullptr, san, 0, 3600, self_signed_cert, self_signed_key);
    // The validity ended an hour ago (-3600). Names and signature are good, so a refusal can be
    // put down to the dates.
    leaf("expired", ca_x, ca_key, san, -7200, -3600, expired_cert, expired_key);
    leaf("wrong", ca_x, ca_key, "DNS:other.example", 0, 3600, wrong_name_cert, wrong_name_key);
    leaf("other_ip", ca_x, ca_key, "IP:127.0.0.2", 0, 3600, other_ip_cert, other_ip_key);
    // With a null san the extension is left out, and the name stands in the CN alone.
    leaf("cn_only", ca_x, ca_key, nullptr, 0, 3600, cn_only_cert, cn_only_key, "localhost");
    // The CA certificate and key are needed until the last leaf has been signed.
    X509_free(ca_x);
    EVP_PKEY_free(ca_key);
  }

 private:
  static X509* make(EVP_PKEY* key, X509* issuer, EVP_PKEY* sign_key, const char* cn, const char* san, bool is_ca,
                    long from, long to) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that has extensions.
    X509_set_version(x, 2);
    // Shared by every TestCertificates in the process, so no two certificates made here carry the
    // same serial number.
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // The start lies a minute early, so a certificate made with from = 0 is already valid when
    // first used. For the expired one, -7200 becomes -7260.
    X509_gmtime_adj(X509_getm_notBefore(x), from - 60);
    X509_gmtime_adj(X509_getm_notAfter(x), to);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A null issuer makes issuer and subject the same name, as a self-signed certificate needs.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Tells the extension builder whose certificate it works on; the "hash" key identifier below
    // is computed from that subject's public key, so the key must be set before.
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // X509_add_ext stores a copy, so the extension made here is still ours to free.
      X509_add_ext(x, e, -1);
      X509_EXTENSION_free(e);
    };
    if (is_ca) {
      // Verifiers accept a certificate as an issuer on the strength of these two extensions.
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_ext_key_usage, "serverAuth");
      if (san) add(NID_subject_alt_name, san);
    }
    add(NID_subject_key_identifier, "hash");
    // Comes last because the signature covers the fields and extensions set above; a later change
    // would make it invalid.
    X509_sign(x, sign_key, EVP_sha256());
    return x;
  }
  static std::string write_cert(const TempDir& dir, const std::string& name, X509* x) {
    auto p = (dir.path / name).string();
    FILE* f = std::fopen(p.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    return p;
  }
  static std::string write_key(const TempDir& dir, const std::string& name, EVP_PKEY* k) {
    auto p = (dir.path / name).string();
    FILE* f = std::fopen(p.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return p;
  }
};

// A TLS server on 127.0.0.1 with one certificate: each connection is
// handshaken and then echoed. `silent` accepts and never answers;
// `demand_client_cert` ends every handshake of a client without a
// certificate (TLS 1.2 at most, so it ends inside the client's handshake).
class TlsEchoServer {
 public:
  TlsEchoServer(const std::string& cert, const std::string& key, bool silent = false, bool demand_client_cert = false)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
        server_([this, silent](UniqueFd fd) {
          uint8_t buf[4096];
          if (silent) {
            // Reads and drops the client's bytes, so the connection stays open without a handshake
            // answer until the client leaves or the server stops.
            while (poll_read(fd.get(), buf, sizeof buf, server_.stopping()) > 0) {
            }
            return;
          }
          // Short receive time-outs let the worker see the server stop.
          timeval tv{0, 100000};
          ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          SSL* ssl = SSL_new(ctx_.get());
          SSL_set_fd(ssl, fd.get());
          // A receive time-out shows up as WANT_READ and is tried again, about every 100 ms, until
          // the server stops. Other errors end the connection.
          auto again = [&](int r) {
            int e = SSL_get_error(ssl, r);
            return (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && !server_.stopping();
          };
          int r;
          while ((r = SSL_accept(ssl)) != 1 && again(r)) {
          }
          if (r == 1) {
            // Raised after a complete handshake, so a client turned away for its missing
            // certificate adds to connections() but not to handshakes().
            ++handshakes_;
            for (;;) {
              int n = SSL_read(ssl, buf, sizeof buf);
              if (n <= 0) {
                if (again(n)) continue;
                break;
              }
              if (SSL_write(ssl, buf, n) != n) break;
            }
          }
          // Does not close the socket, since SSL_set_fd leaves its ownership with the caller; `fd`
          // closes it on return.
          SSL_free(ssl);
        }) {
    // The accept thread already runs, but a test learns the port after the constructor returns, so
    // the context is complete before a test's first handshake.
    SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
    if (demand_client_cert) {
      // In TLS 1.3 a client can finish its handshake before the server has judged its certificate,
      // and would see the refusal in a later read.
      SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
  }
  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }
  int handshakes() const { return handshakes_; }

 private:
  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx_;
  std::atomic<int> handshakes_{0};
  // Declared last so that it is destroyed first: its workers are joined before the context they
  // use is freed.
  ThreadedServer server_;
};

}  // namespace vyx_common::test

namespace vyx_common::test {

// tinyproxy on 127.0.0.1, with BasicAuth when a user is given.
struct Tinyproxy {
  TempDir dir;
  uint16_t port = free_port();
  // Declared after `dir`, so the program is stopped before its configuration and output are
  // removed.
  std::unique_ptr<PeerProcess> process;
  explicit Tinyproxy(const std::string& user = "", const std::string& password = "") {
    std::string conf = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n" +
                       "User nobody\nGroup nogroup\nLogLevel Info\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + password + "\n";
    auto path = dir.file("tinyproxy.conf", conf);
    // -d keeps tinyproxy in the foreground, so the pid held by PeerProcess is the proxy itself.
    process = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", path},
                                            dir.path / "tinyproxy.out");
    // Throwing here destroys the members already built, which stops the program and removes the
    // directory.
    if (!wait_accepting(port)) throw std::runtime_error("tinyproxy does not accept");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// microsocks on 127.0.0.1, with user and password when given.
struct Microsocks {
  TempDir dir;
  uint16_t port = free_port();
  std::unique_ptr<PeerProcess> process;
  explicit Microsocks(const std::string& user = "", const std::string& password = "") {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    // An empty user leaves both options out, and microsocks then asks for no login.
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    process = std::make_unique<PeerProcess>(argv, dir.path / "microsocks.out");
    if (!wait_accepting(port)) throw std::runtime_error("microsocks does not accept");
  }
  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port); }
};

// dante with a ruleset that refuses every connect.
struct DanteRefusing {
  TempDir dir;
  uint16_t port = free_port();
  std::unique_ptr<PeerProcess> process;
  DanteRefusing() {
    // The client rule lets the TCP connection in and the socks rule blocks the request. The client
    // therefore gets a SOCKS refusal and not a dropped connection.
    std::string conf = "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(port) +
                       "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                       "user.privileged: root\nuser.unprivileged: nobody\n"
                       "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                       "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
    auto path = dir.file("danted.conf", conf);
    process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"/usr/sbin/danted", "-f", path, "-p", (dir.path / "danted.pid").string()},
        dir.path / "danted.out");
    if (!wait_accepting(port)) throw std::runtime_error("danted does not accept");
  }
  std::string url() const { return "socks5://127.0.0.1:" + std::to_string(port); }
};

// nginx terminating TLS on 127.0.0.1 and relaying to 127.0.0.1:upstream.
struct NginxTlsFront {
  TempDir dir;
  uint16_t port = free_port();
  std::unique_ptr<PeerProcess> process;
  NginxTlsFront(const std::string& cert, const std::string& key, uint16_t upstream) {
    std::string p = dir.path.string();
    // The stream module passes the decrypted bytes on without reading them as HTTP, so the
    // upstream may speak a protocol of its own. "daemon off" keeps the spawned pid the one to
    // stop.
    std::string conf = "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n"
                       "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + p + "/nginx.pid;\n"
                       "error_log " + p + "/error.log info;\nevents { worker_connections 64; }\n"
                       "stream { server { listen 127.0.0.1:" + std::to_string(port) + " ssl;\n"
                       "  ssl_certificate " + cert + ";\n  ssl_certificate_key " + key + ";\n"
                       "  proxy_pass 127.0.0.1:" + std::to_string(upstream) + "; } }\n";
    auto path = dir.file("nginx.conf", conf);
    process = std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/sbin/nginx", "-p", p, "-c", path},
                                            dir.path / "nginx.out");
    if (!wait_accepting(port)) throw std::runtime_error("nginx does not accept");
  }
};

}  // namespace vyx_common::test

namespace vyx_common::test {

// websocketd echoing binary messages (through cat), with TLS when a
// certificate is given.
struct Websocketd {
  TempDir dir;
  uint16_t port = free_port();
  std::unique_ptr<PeerProcess> process;
  explicit Websocketd(const std::string& cert = "", const std::string& key = "") {
    std::vector<std::string> argv{"/usr/bin/websocketd", "--address=127.0.0.1", "--port=" + std::to_string(port),
                                  "--binary", "--loglevel=error"};
    if (!cert.empty()) argv.insert(argv.end(), {"--ssl", "--sslcert=" + cert, "--sslkey=" + key});
    // Must come after the options: websocketd takes what follows them as the command to run for a
    // connection.
    argv.push_back("/bin/cat");
    process = std::make_unique<PeerProcess>(argv, dir.path / "websocketd.out");
    if (!wait_accepting(port)) throw std::runtime_error("websocketd does not accept");
  }
};

// A WebSocket server of our own on plain TCP: records each opening request
// and answers 101 (then echoes nothing), another status, or nothing at all.
class FakeWsServer {
 public:
  // status 0: never answers.
  explicit FakeWsServer(int status)
      : server_([this, status](UniqueFd fd) {
          // A client that leaves before its head is complete is not recorded, though it counts as
          // a connection.
          auto head = read_request_head(fd.get(), server_.stopping());
          if (!head) return;
          const std::string& request = *head;
          uint8_t buf[4096];
          {
            std::lock_guard lock(mutex_);
            // Stored before the reply goes out, so a test that has seen the answer also finds the
            // request in requests().
            requests_.push_back(request);
          }
          if (status != 0) {
            std::string reply;
            if (status == 101) {
              auto k = request.find("Sec-WebSocket-Key: ");
              // 19 is the length of "Sec-WebSocket-Key: ". With the header at 100 and its line end
              // at 143, the key starts at 119 and has 143 - 100 - 19 = 24 characters. The name
              // must be written with exactly these capitals.
              std::string key = request.substr(k + 19, request.find("\r\n", k) - k - 19);
              reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + accept_of(key) + "\r\n\r\n";
            } else {
              // The Location header goes with each status but 101, so a redirect status has a
              // target. The zero length ends the reply while the connection stays open.
              reply = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nLocation: http://127.0.0.1/\r\n"
                      "Content-Length: 0\r\n\r\n";
            }
            peer_write(fd.get(), {reinterpret_cast<const uint8_t*>(reply.data()), reply.size()});
          }
          // Holds the connection open and drops what arrives, so the client does not take a close
          // for the answer. Status 0 comes straight here.
          while (poll_read(fd.get(), buf, sizeof buf, server_.stopping()) > 0) {
          }
        }) {}
  uint16_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, since workers may still be adding requests.
    return requests_;
  }

  static std::string accept_of(const std::string& key) {
    // The fixed text comes from the WebSocket standard; a client checks the hash to see that the
    // server understood its request.
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[20];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char out[40];
    // 20 bytes encode to 28 characters and a closing zero, which fit into the 40. The count leaves
    // out the zero.
    int n = EVP_EncodeBlock(out, digest, 20);
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Declared last, so the workers are joined before the mutex and the list they write to are
  // destroyed.
  ThreadedServer server_;
};

}  // namespace vyx_common::test
