// Connect driver of the network tests:
//   net_connect [--proxy URL] [--user U --password P] [--option KEY=VALUE]...
//               [--timeout MS] (tcp TARGET | ws URL) [HEX]
// Stores the proxy settings and options in the settings under HOME, connects
// (connect_through_proxy, or the WebSocket connect), and prints "ok" and the
// local socket address, or "error: " and the error (exit status 1). With HEX
// it then sends those bytes as one message and prints the first message that
// comes back within the time-out as lowercase hex, or "none". Logs go to the
// "net_connect" log under HOME (APP_LOG honoured).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vyx_common/config2.hpp"
#include "vyx_common/log.hpp"
#include "vyx_common/message_stream.hpp"
#include "vyx_common/network_settings.hpp"
#include "vyx_common/socket_client.hpp"
#include "vyx_common/websocket_connect.hpp"

using namespace vyx_common;
namespace asio = boost::asio;

namespace {

int usage() {
  std::cerr << "usage: net_connect [--proxy URL] [--user U --password P] [--option KEY=VALUE]... "
               "[--timeout MS] (tcp TARGET | ws URL) [HEX]\n";
  return 2;
}

std::optional<Bytes> from_hex(const std::string& text) {
  // The even length is checked first so that text[i + 1] below stays in range; empty text passes
  // and gives an empty Bytes, not nullopt.
  if (text.size() % 2) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "1f" gives 1 * 16 + 15 = 31.
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string address_text(const asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> proxy, user, password, hex;
  std::vector<std::pair<std::string, std::string>> options;
  uint64_t timeout_ms = 10000;
  std::string kind, target;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the argument after the current option and moves i onto it, so the loop's ++i then
    // passes both. Whatever follows is taken, even text that starts with "--".
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--proxy") {
      if (!(proxy = value())) return usage();
    } else if (a == "--user") {
      if (!(user = value())) return usage();
    } else if (a == "--password") {
      if (!(password = value())) return usage();
    } else if (a == "--option") {
      auto kv = value();
      if (!kv || kv->find('=') == std::string::npos) return usage();
      // Splits at the first '=', so "k=a=b" stores "a=b" under "k", and "k=" stores an empty
      // value.
      options.emplace_back(kv->substr(0, kv->find('=')), kv->substr(kv->find('=') + 1));
    } else if (a == "--timeout") {
      auto v = value();
      if (!v) return usage();
      // stoull throws when the text has no leading number or the number is too large; both end in
      // the usage message.
      try {
        timeout_ms = std::stoull(*v);
      } catch (...) {
        return usage();
      }
    } else {
      // The first argument that is no known option ends the options, so i now stands on the kind.
      break;
    }
  }
  // The count is tested first, which keeps args[i] and args[i + 1] in range.
  if (i + 2 > args.size() || (args[i] != "tcp" && args[i] != "ws")) return usage();
  if (user.has_value() != password.has_value()) return usage();
  kind = args[i];
  target = args[i + 1];
  if (i + 2 < args.size()) hex = args[i + 2];
  if (i + 3 < args.size()) return usage();
  std::optional<Bytes> payload;
  // An empty HEX still sets payload, so an empty message is sent, unlike when HEX is left out.
  if (hex && !(payload = from_hex(*hex))) return usage();

  init_log(false, "net_connect");
  // Settings are written only once the whole command line has passed, and before connecting, since
  // the connect calls below are not handed the proxy or the options.
  for (auto& [k, v] : options) config2_set_option(k, v);
  if (proxy) config2_set_socks(Socks5Server{*proxy, user.value_or(""), password.value_or("")});

  asio::io_context ctx;
  int status = 0;
  // The coroutine reaches its captures through this lambda object, so run must live until
  // ctx.run() returns.
  auto run = [&]() -> asio::awaitable<void> {
    std::optional<MessageStream> stream;
    if (kind == "tcp") {
      auto made = co_await connect_through_proxy(target, std::nullopt, timeout_ms);
      if (!made) {
        std::cout << "error: " << made.error().text() << std::endl;
        status = 1;
        co_return;
      }
      stream.emplace(std::move(*made));
    } else {
      auto made = co_await open_websocket(target, timeout_ms);
      if (!made) {
        std::cout << "error: " << made.error().text() << std::endl;
        status = 1;
        co_return;
      }
      stream.emplace(std::move(*made));
    }
    // The flush lets a reader see the address before the exchange below. From here on the exit
    // status stays 0, even when "none" is printed.
    std::cout << "ok " << address_text(stream->local_address()) << std::endl;
    if (!payload) co_return;
    auto sent = co_await stream->send_payload(*payload);
    if (!sent) {
      std::cout << "none" << std::endl;
      co_return;
    }
    // The reply gets the full timeout_ms again, apart from the time spent connecting.
    auto reply = co_await next_payload_within(*stream, timeout_ms);
    // Both layers of the result must hold a value; an empty message therefore prints an empty
    // line, not "none".
    std::cout << ((reply && *reply) ? to_hex(**reply) : std::string("none")) << std::endl;
  };
  // An exception that leaves the coroutine is thrown again here, so it comes out of ctx.run().
  asio::co_spawn(ctx, run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return status;
}
