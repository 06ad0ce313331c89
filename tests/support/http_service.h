// A small HTTP service on loopback for tests and benchmarks: it records every request it gets
// and lets the test write whatever answer it wants, byte for byte, at its own pace.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "support/http_client.h"

namespace pelmor::test {

// A request as serve parsed it. Headers keep their arrival order and duplicates, and header()
// matches names without regard to case, returning the first match.
struct ServiceRequest {
  std::string method;
  std::string target;
  TestHeaders headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

// Loops over partial sends and retries on EINTR. On an error or a zero-byte send it returns
// silently, so a handler writing to a peer that hung up does not throw. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
inline void write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A whole answer with a Content-Length; `headers` are extra lines such as "ETag: x".
inline std::string http_answer(int status, std::string_view reason,
                               const std::vector<std::string>& headers, std::string_view body) {
  // For example, (200, "OK", {"ETag: x"}, "hi") gives "HTTP/1.1 200 OK\r\nETag:
  // x\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi".
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& line : headers) answer += line + "\r\n";
  answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  answer += body;
  return answer;
}

class HttpService {
 public:
  // Called on the connection's own thread with the request and the socket to answer on; the
  // service closes the socket when the handler returns.
  using Handler = std::function<void(const ServiceRequest&, int fd)>;

  // The zeroed address asks for port 0, so the kernel picks a free port, and getsockname reads it
  // back into port_.
  explicit HttpService(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the test service could not listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. stopping_ is set first; shutdown wakes the blocked accept4 so the acceptor
  // can exit and be joined. Then the destructor waits for the detached connection threads, which
  // still use `this`, to finish.
  ~HttpService() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy, so a test can read it while connections keep appending.
  std::vector<ServiceRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // A failed accept, including the one caused by the shutdown in the destructor, just checks
  // stopping_ again. active_ is raised before the thread starts, so the destructor's wait cannot
  // miss a connection.
  void accept_loop() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mutex_);
        ++active_;
      }
      std::thread([this, fd] {
        serve(fd);
        ::close(fd);
        std::lock_guard lock(mutex_);
        if (--active_ == 0) idle_.notify_all();
      }).detach();
    }
  }

  void serve(int fd) {
    // Turns off send coalescing, so small writes from a handler leave at once and a test can pace
    // a partial answer.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::string received;
    char buffer[16384];
    std::size_t head_end;
    // Reads until the blank line that ends the head. If the peer closes first, the request is
    // neither recorded nor handed to the handler.
    while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    ServiceRequest request;
    const std::string_view head = std::string_view(received).substr(0, head_end);
    const auto line_end = head.find("\r\n");
    const auto line = head.substr(0, line_end);
    const auto space = line.find(' ');
    request.method = line.substr(0, space);
    // The target lies between the first two spaces. "GET /a HTTP/1.1" has spaces at 3 and 6, which
    // gives substr(4, 2) = "/a".
    request.target = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
    if (line_end != std::string_view::npos) {
      request.headers = parse_header_lines(head.substr(line_end + 2));
    }
    // A missing Content-Length counts as 0. The body starts with the bytes already read past the
    // head, and reading stops at the announced length or when the peer stops sending.
    const std::size_t length = std::stoul(request.header("content-length").value_or("0"));
    request.body = received.substr(head_end + 4);
    while (request.body.size() < length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so requests() shows it even while the answer is still
      // being written.
      requests_.push_back(request);
    }
    handler_(request, fd);
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
  std::vector<ServiceRequest> requests_;
};

}  // namespace pelmor::test
