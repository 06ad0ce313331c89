#include "auth/listener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <boost/url/parse.hpp>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>

#include "auth/token.h"
#include "gateway/connection.h"
#include "util/errno_text.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/unique_fd.h"

namespace pelmor::auth {
namespace {

constexpr std::size_t read_buffer_size = 4'096;
constexpr std::chrono::milliseconds accept_pause{100};

// The token of a request, judged by its target alone: method and headers do not matter, so a
// form's POST is served like the browser's GET.
std::optional<std::string> token_of_request(std::string_view bytes) {
  const std::string text = util::lossy_utf8(bytes);
  const std::string_view first_line = std::string_view(text).substr(0, text.find('\n'));
  const auto words = util::split_words(first_line);
  if (words.size() < 2) return std::nullopt;
  const std::string address = "http://127.0.0.1" + std::string(words[1]);
  const auto url = boost::urls::parse_uri(address);
  if (!url) return std::nullopt;
  return token_from_url(*url);
}

void answer(const util::UniqueFd& connection, bool signed_in) {
  const std::string_view body = signed_in ? signed_in_page : "Not found";
  std::string head = signed_in ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found";
  head += "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  head += std::to_string(body.size());
  head += "\r\n\r\n";
  // A browser that went away misses only the page; the sign-in goes on without it.
  static_cast<void>(gateway::write_all(connection, head, body));
}

void serve(const util::UniqueFd& connection, const TokenHandler& on_token) {
  const timeval limit = gateway::as_timeval(listener_read_timeout);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[read_buffer_size];
  ssize_t received;
  do {
    received = ::recv(connection.get(), buffer, sizeof buffer, 0);
  } while (received < 0 && errno == EINTR);
  // A client that sends nothing in time, or fails, is dropped without an answer.
  if (received < 0) return;
  auto token = token_of_request(std::string_view(buffer, static_cast<std::size_t>(received)));
  answer(connection, token.has_value());
  if (token) on_token(std::move(*token));
}

void listen_forever(const util::UniqueFd& listener, const TokenHandler& on_token) {
  for (;;) {
    util::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // Out of descriptors the failure repeats at once; a pause keeps it from taking a core.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(accept_pause);
      continue;
    }
    serve(connection, on_token);
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> start_sign_in_listener(TokenHandler on_token) {
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(util::errno_text("sign-in listener socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) {
    return std::unexpected(util::errno_text("sign-in listener bind"));
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    return std::unexpected(util::errno_text("sign-in listener listen"));
  }
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(util::errno_text("sign-in listener port"));
  }
  const std::uint16_t port = ntohs(address.sin_port);
  const bool started = util::start_thread(
      [listener = std::move(listener), on_token = std::move(on_token)]() mutable {
        listen_forever(listener, on_token);
      });
  if (!started) return std::unexpected("the sign-in listener's thread could not be started");
  return port;
}

}  // namespace pelmor::auth
