#include "gateway/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "gateway/workers.h"
#include "service/data_folder.h"
#include "service/http_client.h"
#include "service/urls.h"
#include "util/errno_text.h"
#include "util/random.h"

namespace pelmor::gateway {
namespace {

constexpr std::size_t secret_size = 32;

struct Listener {
  Socket socket;
  std::uint16_t port;
};

std::expected<Listener, std::string> open_listener() {
  // Non-blocking: workers wait for it in their event set and a connection taken by another
  // worker first must not leave this one stuck in accept.
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) return std::unexpected(util::errno_text("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(util::errno_text("bind 127.0.0.1:0"));
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) return std::unexpected(util::errno_text("listen"));
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(util::errno_text("local address"));
  }
  return Listener{std::move(socket), ntohs(address.sin_port)};
}

std::expected<std::string, std::string> make_secret(RandomSource random_source) {
  unsigned char bytes[secret_size];
  if (auto filled = random_source(bytes, sizeof bytes); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return util::to_hex(bytes, sizeof bytes);
}

}  // namespace

GateOptions default_gate_options() {
  const auto folder = service::app_data_folder().value_or(".");
  return {folder / "session-cookies.json", service::api_base_url(), util::random_bytes, {}};
}

std::shared_ptr<GateState> start_gate(const std::filesystem::path& ui_dir,
                                      std::string_view web_url) {
  return start_gate(ui_dir, web_url, default_gate_options());
}

std::shared_ptr<GateState> start_gate(const std::filesystem::path& ui_dir,
                                      std::string_view web_url, GateOptions options) {
  const std::string ui_line = "pelmor ui dir: " + ui_dir.string() + "\n";
  std::fputs(ui_line.c_str(), stderr);

  auto listener = open_listener();
  if (!listener) {
    log_gate_error(listener.error());
    return nullptr;
  }
  // There is no weaker fallback: a guessable secret would open the user's account to every
  // local program, so without randomness the app runs from the web URL instead.
  auto secret = make_secret(options.random_source);
  if (!secret) {
    log_gate_error(secret.error());
    return nullptr;
  }
  // Forwarding runs on many threads at once; libcurl's global set-up must happen before them.
  if (auto ready = service::ensure_http_client(); !ready) {
    log_gate_error(ready.error());
    return nullptr;
  }

  auto jar = std::make_shared<SharedJar>();
  jar->jar = load_jar(options.cookie_file);
  auto state = std::make_shared<GateState>(GateState{
      .origin = "http://127.0.0.1:" + std::to_string(listener->port),
      .api_base = std::move(options.api_base),
      .secret = std::move(*secret),
      .web_url = std::string(web_url),
      .cookie_file = std::move(options.cookie_file),
      .jar = std::move(jar),
      .ui_dir = ui_dir,
      .limits = options.limits,
  });
  if (auto started = start_workers(std::move(listener->socket), *state); !started) {
    log_gate_error(started.error());
    return nullptr;
  }
  return state;
}

}  // namespace pelmor::gateway
