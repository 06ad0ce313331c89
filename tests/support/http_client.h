// A raw HTTP client for loopback tests: it sends exactly the bytes a test gives and reads
// the answer as bytes, so tests can speak malformed or partial HTTP on purpose.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace pelmor::test {

inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

inline std::optional<std::string> find_header(const TestHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

inline std::size_t count_header(const TestHeaders& headers, std::string_view name) {
  std::size_t count = 0;
  for (const auto& header : headers) count += iequals(header.first, name) ? 1 : 0;
  return count;
}

// Splits "Name: value" lines of a head (the status or request line already removed).
inline TestHeaders parse_header_lines(std::string_view lines) {
  TestHeaders headers;
  while (!lines.empty()) {
    const auto end = lines.find("\r\n");
    const auto line = lines.substr(0, end);
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    if (end == std::string_view::npos) break;
    lines.remove_prefix(end + 2);
  }
  return headers;
}

struct HttpAnswer {
  std::string raw;
  int status = 0;
  std::string reason;
  TestHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// Reads a whole answer; an empty `raw` (and status 0) when the peer sent nothing.
inline HttpAnswer parse_answer(std::string raw) {
  HttpAnswer answer;
  answer.raw = std::move(raw);
  const auto head_end = answer.raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  const std::string_view head = std::string_view(answer.raw).substr(0, head_end);
  const auto line_end = head.find("\r\n");
  const auto status_line = head.substr(0, line_end);
  // "HTTP/1.1 200 OK": the status after the first space, the reason after the second.
  const auto first_space = status_line.find(' ');
  if (first_space != std::string_view::npos) {
    answer.status = std::stoi(std::string(status_line.substr(first_space + 1, 3)));
    if (status_line.size() > first_space + 4) answer.reason = status_line.substr(first_space + 5);
  }
  if (line_end != std::string_view::npos) {
    answer.headers = parse_header_lines(head.substr(line_end + 2));
  }
  answer.body = answer.raw.substr(head_end + 4);
  return answer;
}

// One client connection to 127.0.0.1. Reads give up after 20 seconds so that a fault that
// leaves the peer silent fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    const timeval guard{.tv_sec = 20, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Tells the peer that nothing more will be sent.
  void close_write() { ::shutdown(fd_, SHUT_WR); }

  // Reads until `marker` has arrived; returns everything read so far, marker included.
  std::string read_until(std::string_view marker) {
    while (received_.find(marker) == std::string::npos) {
      if (!read_more()) throw std::runtime_error("connection ended before " + std::string(marker));
    }
    return received_;
  }

  std::string read_to_end() {
    while (read_more()) {
    }
    return received_;
  }

  // True when the peer ended the connection with a reset rather than an orderly close.
  bool was_reset() const { return reset_; }

 private:
  bool read_more() {
    char buffer[16384];
    while (true) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        throw std::runtime_error("no answer within the guard time");
      }
      if (n < 0 && errno == ECONNRESET) reset_ = true;
      if (n <= 0) return false;
      received_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string received_;
  bool reset_ = false;
};

// Sends one request and reads the answer until the peer closes.
inline HttpAnswer exchange(std::uint16_t port, std::string_view request) {
  RawClient client(port);
  client.send(request);
  return parse_answer(client.read_to_end());
}

// The port of an origin such as "http://127.0.0.1:8080".
inline std::uint16_t port_of(std::string_view origin) {
  return static_cast<std::uint16_t>(std::stoi(std::string(origin.substr(origin.rfind(':') + 1))));
}

}  // namespace pelmor::test
