#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "gateway/api_access.h"
#include "gateway/forward.h"
#include "gateway/gate.h"
#include "util/text.h"

namespace pelmor::gateway {
namespace {

// The request line and every header must come with the first read.
constexpr std::size_t head_read_size = 65'536;
constexpr std::size_t body_read_size = 8'192;
// Bodies are held in memory before they are forwarded. Page calls carry JSON and small
// uploads; anything above this is refused before a byte of it is read.
constexpr std::uint64_t max_body_size = 64ull * 1024 * 1024;

struct Request {
  std::string method;
  std::string target;
  HeaderList headers;
  std::uint64_t content_length = 0;
  std::string body;
};

void set_socket_options(const Socket& connection) {
  const int on = 1;
  ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval read_timeout{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  const timeval write_timeout{.tv_sec = 120, .tv_usec = 0};
  ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);
}

// One read; the count of bytes read, 0 when the peer closed.
std::expected<std::size_t, std::string> read_some(const Socket& connection, char* buffer,
                                                  std::size_t size) {
  while (true) {
    const ssize_t n = ::recv(connection.get(), buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected("read timed out");
    return std::unexpected(std::string("read failed: ") + std::strerror(errno));
  }
}

// An unsigned decimal with at most one leading "+"; anything else, an overflow included,
// counts as no body.
std::uint64_t parse_content_length(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// Splits the header block (already checked to be UTF-8) into the request line and headers.
Request parse_head(std::string_view head) {
  Request request;
  bool first = true;
  while (true) {
    const auto newline = head.find('\n');
    auto line = head.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      const auto words = util::split_words(line);
      if (words.size() > 0) request.method = words[0];
      if (words.size() > 1) request.target = words[1];
      first = false;
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      Header header{std::string(util::trim(line.substr(0, colon))),
                    std::string(util::trim(line.substr(colon + 1)))};
      if (util::iequals_ascii(header.name, "content-length")) {
        request.content_length = parse_content_length(header.value);
      }
      request.headers.push_back(std::move(header));
    }
    if (newline == std::string_view::npos) break;
    head.remove_prefix(newline + 1);
  }
  return request;
}

std::expected<void, std::string> serve_api(const GateState& state, const Socket& connection,
                                           Request& request) {
  auto target = rewrite_api_target(request.target);
  if (!secret_matches(state.secret, presented_secret(request.headers, target.query_secret))) {
    return write_simple_response(connection, 403, "text/plain", "Forbidden");
  }
  return forward_api_request(state, connection, request.method, target.forwarded,
                             request.headers, request.body);
}

std::expected<void, std::string> serve(const GateState& state, const Socket& connection) {
  set_socket_options(connection);

  // Not zero-filled: only the bytes the read returns are ever looked at.
  const auto storage = std::make_unique_for_overwrite<char[]>(head_read_size);
  const auto first_read = read_some(connection, storage.get(), head_read_size);
  if (!first_read) return std::unexpected(first_read.error());
  if (*first_read == 0) return {};
  const std::string_view buffer(storage.get(), *first_read);
  const auto head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::unexpected("incomplete http header");
  const std::string_view head = buffer.substr(0, head_end);
  if (!util::is_valid_utf8(head)) return std::unexpected("http header is not valid UTF-8");

  Request request = parse_head(head);
  if (request.content_length > max_body_size) {
    return write_simple_response(connection, 413, "text/plain", "Payload Too Large");
  }
  const auto wanted = static_cast<std::size_t>(request.content_length);
  // Bytes past the declared length would belong to a second request, which a connection of
  // the gate never carries; they are not part of this body.
  request.body = std::string(buffer.substr(head_end + 4, wanted));
  while (request.body.size() < wanted) {
    const std::size_t offset = request.body.size();
    request.body.resize(offset + std::min(body_read_size, wanted - offset));
    const auto n = read_some(connection, request.body.data() + offset,
                             request.body.size() - offset);
    if (!n) return std::unexpected(n.error());
    request.body.resize(offset + *n);
    if (*n == 0) break;
  }

  if (request.target.starts_with("/_api")) return serve_api(state, connection, request);
  if (request.method != "GET" && request.method != "HEAD") {
    return write_simple_response(connection, 405, "text/plain", "Method Not Allowed");
  }
  return serve_interface_file(state, connection, request.target);
}

}  // namespace

void serve_connection(GateState state, Socket connection) {
  // Nothing may escape a connection thread: an exception here would end the whole program.
  try {
    if (auto served = serve(state, connection); !served) log_gate_error(served.error());
  } catch (const std::exception& error) {
    log_gate_error(error.what());
  }
}

}  // namespace pelmor::gateway
