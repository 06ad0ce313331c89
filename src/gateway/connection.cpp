/*
 * Writes the gate's own bytes to a connection and to standard error. write_all is the only path to
 * the socket: write_simple_response builds a whole head and body in one string and hands it over,
 * with reason_phrase supplying the text after the status. Failures come back as error strings,
 * never as signals or exceptions.
 */
#include "gateway/connection.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "util/errno_text.h"

namespace pelmor::gateway {

std::expected<void, std::string> write_all(const Socket& connection, std::string_view first,
                                           std::string_view second) {
  while (!first.empty() || !second.empty()) {
    // iovec takes non-const pointers; sendmsg only reads from them.
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    // MSG_NOSIGNAL: a page that hangs up mid-answer must cost an error value, not the process.
    const ssize_t n = ::sendmsg(connection.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A blocking socket with a send time limit reports EAGAIN when that limit runs out, so this
      // is returned as a time-out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected("write timed out");
      return std::unexpected(util::errno_text("write failed"));
    }
    auto sent = static_cast<std::size_t>(n);
    // A short send consumes the first part before the second; e.g. first 10 bytes, second 50, n =
    // 25: first empties and 15 bytes come off second.
    const std::size_t from_first = std::min(sent, first.size());
    first.remove_prefix(from_first);
    second.remove_prefix(sent - from_first);
  }
  return {};
}

timeval as_timeval(std::chrono::milliseconds duration) {
  return {.tv_sec = static_cast<time_t>(duration.count() / 1000),
          .tv_usec = static_cast<suseconds_t>(duration.count() % 1000 * 1000)};
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::expected<void, std::string> write_simple_response(const Socket& connection, int status,
                                                       std::string_view content_type,
                                                       std::string_view body) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
  answer += reason_phrase(status);
  answer += "\r\nContent-Type: ";
  answer += content_type;
  answer += "\r\nContent-Length: " + std::to_string(body.size());
  answer += "\r\nConnection: close\r\n\r\n";
  answer += body;
  return write_all(connection, answer);
}

void log_gate_error(std::string_view error) {
  std::string line = "pelmor origin: ";
  line += error;
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte or failed write ends logging quietly rather than looping.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace pelmor::gateway
