#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <optional>

#include "gateway/api_access.h"
#include "gateway/forward.h"
#include "gateway/gate.h"
#include "util/errno_text.h"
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
  // The body was read for the service, so nothing of it is left to drain.
  bool body_taken = false;
};

void set_read_timeout(const Socket& connection, std::chrono::milliseconds duration) {
  const timeval timeout = as_timeval(duration);
  ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// One read; the count of bytes read, 0 when the peer closed, nothing when `dont_wait` is set
// and no byte has arrived yet.
std::expected<std::optional<std::size_t>, std::string> read_some(const Socket& connection,
                                                                 char* buffer, std::size_t size,
                                                                 bool dont_wait = false) {
  while (true) {
    const ssize_t n = ::recv(connection.get(), buffer, size, dont_wait ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (dont_wait) return std::nullopt;
      return std::unexpected("read timed out");
    }
    return std::unexpected(util::errno_text("read failed"));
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

// After an answer given without reading the body, the client may still be sending it. Closing
// with its bytes unread would reset the connection, and the client would see the reset instead
// of the answer; so the answer is ended with a FIN, and a bounded amount of the body is read
// and dropped, for a bounded time, until the client stops sending. The drain waits without a
// worker, so refused clients that never send their body cannot hold the workers.
std::optional<WaitingConnection> start_drain(const GateState& state, Socket connection,
                                             std::uint64_t unread) {
  if (unread == 0) return std::nullopt;
  ::shutdown(connection.get(), SHUT_WR);
  return WaitingConnection{
      std::move(connection), std::nullopt,
      Drain{state.limits.drain_bytes, std::chrono::steady_clock::now() + state.limits.drain_time}};
}

// Reads the rest of the body within the body deadline as well as the per-read timeout, so a
// client cannot hold its worker by sending a byte now and then.
std::expected<void, std::string> read_body(const GateState& state, const Socket& connection,
                                           Request& request) {
  const auto wanted = static_cast<std::size_t>(request.content_length);
  const auto deadline = std::chrono::steady_clock::now() + state.limits.body_deadline;
  while (request.body.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("request body did not arrive in time");
    if (left < state.limits.read_timeout) set_read_timeout(connection, left);
    const std::size_t offset = request.body.size();
    request.body.resize(offset + std::min(body_read_size, wanted - offset));
    const auto n = read_some(connection, request.body.data() + offset,
                             request.body.size() - offset);
    if (!n) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return std::unexpected("request body did not arrive in time");
      }
      return std::unexpected(n.error());
    }
    request.body.resize(offset + **n);
    if (**n == 0) break;
  }
  return {};
}

// Everything that can be decided from the head is decided before any of the body is read: a
// client without the secret, or with a method or size the gate refuses, never makes it wait
// for or hold a body.
std::expected<void, std::string> route(const GateState& state, const Socket& connection,
                                       Request& request, std::uint64_t unread,
                                       std::optional<FileInFlight>& rest) {
  std::expected<void, std::string> answered;
  if (request.content_length > max_body_size) {
    answered = write_simple_response(connection, 413, "text/plain", "Payload Too Large");
  } else if (request.target.starts_with("/_api")) {
    auto target = rewrite_api_target(request.target);
    if (secret_matches(state.secret, presented_secret(request.headers, target.query_secret))) {
      request.body_taken = true;
      if (auto body = read_body(state, connection, request); !body) return body;
      return forward_api_request(state, connection, request.method, target.forwarded,
                                 request.headers, request.body);
    }
    answered = write_simple_response(connection, 403, "text/plain", "Forbidden");
  } else if (request.method != "GET" && request.method != "HEAD") {
    answered = write_simple_response(connection, 405, "text/plain", "Method Not Allowed");
  } else {
    answered = serve_interface_file(state, connection, request.target, rest);
  }
  // An answer still going out drains the body once it has gone.
  if (rest) rest->unread = unread;
  return answered;
}

// The head buffer of this thread: every request of a worker reuses it.
char* head_buffer() {
  thread_local const auto storage = std::make_unique_for_overwrite<char[]>(head_read_size);
  return storage.get();
}

}  // namespace

std::optional<WaitingConnection> serve_connection(const GateState& state, Socket connection,
                                                  bool if_ready) {
  // Nothing may escape a connection: an exception here would end the whole program.
  try {
    char* const storage = head_buffer();
    const auto first_read = read_some(connection, storage, head_read_size, if_ready);
    if (!first_read) {
      log_gate_error(first_read.error());
      return std::nullopt;
    }
    if (!*first_read) return WaitingConnection{std::move(connection), std::nullopt, std::nullopt};
    if (**first_read == 0) return std::nullopt;
    const std::string_view buffer(storage, **first_read);
    const auto head_end = buffer.find("\r\n\r\n");
    if (head_end == std::string_view::npos) {
      log_gate_error("incomplete http header");
      return std::nullopt;
    }
    const std::string_view head = buffer.substr(0, head_end);
    if (!util::is_valid_utf8(head)) {
      log_gate_error("http header is not valid UTF-8");
      return std::nullopt;
    }
    Request request = parse_head(head);
    // Bytes past the declared length would belong to a second request, which a connection of
    // the gate never carries; they are not part of this body.
    request.body = std::string(buffer.substr(
        head_end + 4, static_cast<std::size_t>(std::min(request.content_length, max_body_size))));
    const std::uint64_t unread = request.content_length - request.body.size();
    std::optional<FileInFlight> rest;
    if (auto served = route(state, connection, request, unread, rest); !served) {
      log_gate_error(served.error());
    } else if (rest) {
      return WaitingConnection{std::move(connection), std::move(rest), std::nullopt};
    } else if (!request.body_taken) {
      return start_drain(state, std::move(connection), unread);
    }
  } catch (const std::exception& error) {
    log_gate_error(error.what());
  }
  return std::nullopt;
}

std::optional<WaitingConnection> continue_file_answer(const GateState& state,
                                                      WaitingConnection waiting) {
  try {
    auto& file = *waiting.sending;
    const auto sent = send_file_part(waiting.connection, file);
    if (!sent) {
      log_gate_error(sent.error());
      return std::nullopt;
    }
    if (!*sent) return waiting;
    return start_drain(state, std::move(waiting.connection), file.unread);
  } catch (const std::exception& error) {
    log_gate_error(error.what());
  }
  return std::nullopt;
}

std::optional<WaitingConnection> continue_drain(WaitingConnection waiting) {
  auto& drain = *waiting.draining;
  char buffer[16'384];
  while (drain.budget > 0 && std::chrono::steady_clock::now() < drain.deadline) {
    const auto n = read_some(waiting.connection, buffer,
                             static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer,
                                                                               drain.budget)),
                             /*dont_wait=*/true);
    if (!n || **n == 0) return std::nullopt;
    if (!*n) return waiting;
    drain.budget -= **n;
  }
  return std::nullopt;
}

}  // namespace pelmor::gateway
