#include "vyx_common/tls_config.hpp"

#include <gtest/gtest.h>

#include "vyx_common/log.hpp"
#include "vyx_common/proxy_connect.hpp"
#include "vyx_common/tcp.hpp"
#include "vyx_common/tls_stream.hpp"
#include "vyx_test/log_capture.hpp"
#include "vyx_test/net_peers.hpp"

using namespace vyx_common;
using namespace vyx_common::test;
namespace asio = boost::asio;

namespace {

class TlsConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_trust_hooks().system_roots = [this] {
      ++system_reads;
      return system;
    };
    tls_trust_hooks().platform_roots = [this] { return platform; };
  }
  void TearDown() override { reset_tls_trust_hooks(); }

  // Handshake (and one echoed byte) with a server on `port`; "ok" or the error.
  std::string handshake(std::shared_ptr<TlsClientConfig> config, uint16_t port, std::string name = "localhost") {
    asio::io_context ctx;
    return run_sync(ctx, [&]() -> asio::awaitable<std::string> {
      auto socket = co_await connect_proxy_socket({kLoopback, 0}, {kLoopback, port}, 10000);
      if (!socket) co_return socket.error().text();
      auto tls = co_await TlsByteStream::connect(std::move(*socket), config, name, deadline_after_ms(10000));
      if (!tls) co_return tls.error().text();
      uint8_t b = 7;
      auto w = co_await (*tls)->write({&b, 1}, deadline_after_ms(10000));
      if (!w) co_return w.error().text();
      uint8_t got = 0;
      auto r = co_await (*tls)->read({&got, 1}, deadline_after_ms(10000));
      if (!r || *r != 1 || got != 7) co_return std::string("no echo");
      co_return std::string("ok");
    }());
  }

  TempDir dir;
  TestCertificates certs{dir};
  RootCertificates system, platform;
  int system_reads = 0;
};

TEST_F(TlsConfig, WaivedChecksAcceptEveryCertificateAndReadNoRoots) {
  auto config = build_tls_client_config(true);
  ASSERT_TRUE(config);
  EXPECT_EQ((*config)->verifier_name, "NoVerifier");
  const std::pair<std::string, std::string> servers[] = {{certs.self_signed_cert, certs.self_signed_key},
                                                         {certs.expired_cert, certs.expired_key},
                                                         {certs.wrong_name_cert, certs.wrong_name_key}};
  for (const auto& [cert, key] : servers) {
    TlsEchoServer server(cert, key);
    EXPECT_EQ(handshake(*config, server.port()), "ok") << cert;
    EXPECT_EQ(handshake(*config, server.port(), "127.0.0.1"), "ok") << cert;
  }
  EXPECT_EQ(system_reads, 0);

  // A handshake that fails for another reason reports that reason, not the
  // certificate checks that were waived.
  TlsEchoServer demanding(certs.self_signed_cert, certs.self_signed_key, false, true);
  for (auto waived : {*config, *build_platform_tls_config(true)}) {
    auto text = handshake(waived, demanding.port());
    EXPECT_EQ(text, "error:0A000410:SSL routines::sslv3 alert handshake failure") << waived->verifier_name;
  }
}

TEST_F(TlsConfig, VerifyingSetUpTrustsAnchorsAndSystemRoots) {
  // Without the test CA among the roots every server is refused.
  auto plain = build_tls_client_config(false);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->root_count, builtin_trust_anchors().size());
  TlsEchoServer valid(certs.valid_cert, certs.valid_key);
  EXPECT_TRUE(handshake(*plain, valid.port()).starts_with("invalid peer certificate: ")) << handshake(*plain, valid.port());

  // A chain that ends in a system root is accepted, by name and by address.
  system.certificates.push_back(certs.ca_der);
  auto config = build_tls_client_config(false);
  ASSERT_TRUE(config);
  EXPECT_EQ(handshake(*config, valid.port()), "ok");
  EXPECT_EQ(handshake(*config, valid.port(), "127.0.0.1"), "ok");
  EXPECT_EQ(system_reads, 2);  // read again on every build

  const struct {
    const char* what;
    std::string cert, key;
    const char* name;
    const char* error;
  } refused[] = {
      {"self-signed", certs.self_signed_cert, certs.self_signed_key, "localhost",
       "invalid peer certificate: self-signed certificate"},
      {"expired", certs.expired_cert, certs.expired_key, "localhost",
       "invalid peer certificate: certificate has expired"},
      {"another name", certs.wrong_name_cert, certs.wrong_name_key, "localhost",
       "invalid peer certificate: hostname mismatch"},
      // Names are matched in subjectAltName only, never in the subject CN.
      {"the name only in the CN", certs.cn_only_cert, certs.cn_only_key, "localhost",
       "invalid peer certificate: hostname mismatch"},
      {"another address", certs.other_ip_cert, certs.other_ip_key, "127.0.0.1",
       "invalid peer certificate: IP address mismatch"},
  };
  for (const auto& r : refused) {
    TlsEchoServer server(r.cert, r.key);
    EXPECT_EQ(handshake(*config, server.port(), r.name), r.error) << r.what;
  }
}

TEST_F(TlsConfig, RootReadingFailuresAndAnEmptyStore) {
  system.errors = {"could not load PEM file \"/x\": No such file or directory"};
  vyx_test::LogCapture capture;
  auto with_anchors = build_tls_client_config(false);
  ASSERT_TRUE(with_anchors);  // the anchors alone make a store
  EXPECT_EQ(capture.count("native root CA certificate loading errors: [\"could not load PEM file \\\"/x\\\": No such "
                          "file or directory\"]"),
            1u);
  auto empty = build_tls_client_config(false, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "no root trust anchors");
  // The system roots alone are enough.
  system.certificates.push_back(certs.ca_der);
  EXPECT_TRUE(build_tls_client_config(false, {}));
}

TEST_F(TlsConfig, PlatformSetUpHasItsOwnTrustStore) {
  TlsEchoServer valid(certs.valid_cert, certs.valid_key);
  TlsEchoServer self(certs.self_signed_cert, certs.self_signed_key);
  platform.certificates.push_back(certs.ca_der);
  auto verifying = build_platform_tls_config(false);
  ASSERT_TRUE(verifying);
  EXPECT_EQ(handshake(*verifying, valid.port()), "ok");
  EXPECT_EQ(handshake(*verifying, self.port()), "invalid peer certificate: self-signed certificate");
  TlsEchoServer cn_only(certs.cn_only_cert, certs.cn_only_key);
  EXPECT_EQ(handshake(*verifying, cn_only.port()), "invalid peer certificate: hostname mismatch");
  auto waived = build_platform_tls_config(true);
  ASSERT_TRUE(waived);
  EXPECT_EQ(handshake(*waived, self.port()), "ok");
  EXPECT_EQ(system_reads, 0);
}

TEST_F(TlsConfig, ServerNames) {
  for (const char* ok : {"localhost", "a.example", "a-b.example.", "x_y.example"}) EXPECT_TRUE(is_valid_dns_name(ok)) << ok;
  for (const char* bad : {"", "1.2.3.4", "-a.example", "a..b", "a b", "[::1]", "::1"})
    EXPECT_FALSE(is_valid_dns_name(bad)) << bad;
  auto config = build_tls_client_config(true);
  TlsEchoServer server(certs.valid_cert, certs.valid_key);
  EXPECT_EQ(handshake(*config, server.port(), "[2001"), "invalid dns name");
}

TEST(TrustAnchors, TableHoldsThePackagedBundle) {
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla"))
    files += e.path().extension() == ".crt";
  EXPECT_EQ(builtin_trust_anchors().size(), files);
  auto system = read_pem_bundle(std::string(kSystemRootBundle));
  EXPECT_TRUE(system.errors.empty());
  EXPECT_GE(system.certificates.size(), files);
  auto missing = read_pem_bundle("/nonexistent/bundle.pem");
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0], "could not load PEM file \"/nonexistent/bundle.pem\": No such file or directory");
}

}  // namespace
