#include "runner/hub_socket.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <optional>

namespace pelmor::runner {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Runs the runner's own io_context until `done` holds or `deadline` (when given) passes.
template <typename Done>
bool run_until(asio::io_context& io, Done done, std::optional<SteadyTime> deadline) {
  while (!done()) {
    if (!deadline) {
      io.run_one();
      continue;
    }
    const auto now = Clock::now();
    if (now >= *deadline) return false;
    io.run_one_for(*deadline - now);
  }
  return true;
}

// Like run_until with a deadline; past it, `abandon` aborts the operation, whose handler still
// runs before this returns, so nothing the handler refers to is gone when it does.
template <typename Done, typename Abandon>
bool run_or_abandon(asio::io_context& io, Done done, SteadyTime deadline, Abandon abandon) {
  if (run_until(io, done, deadline)) return true;
  abandon();
  run_until(io, done, std::nullopt);
  return false;
}

ConnectFailure unreachable() { return {std::string(unreachable_reason), false}; }
ConnectFailure connect_failed() { return {std::string(connect_failed_reason), false}; }

// Input and output failures (reset, refused, the peer gone mid-handshake) mean the hub could not
// be reached; anything else the hub or TLS said means the connection was refused.
bool is_io_failure(const error_code& error) {
  return error.category() == boost::system::system_category() ||
         error.category() == boost::system::generic_category() ||
         error.category() == asio::error::get_misc_category() ||
         error.category() == asio::error::get_netdb_category() ||
         error.category() == asio::error::get_addrinfo_category() ||
         error == http::error::end_of_stream;
}

struct Target {
  bool secure = false;
  std::string host;         // for name resolution and certificate checking, no brackets
  std::string port;
  std::string host_header;  // host and port as the URL spells them
  std::string resource;     // path and query
};

std::optional<Target> parse_target(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Target target;
  if (parsed->scheme() == "wss") {
    target.secure = true;
  } else if (parsed->scheme() != "ws") {
    return std::nullopt;
  }
  target.host = parsed->host_address();
  if (target.host.empty()) return std::nullopt;
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.secure ? "443" : "80");
  target.host_header = parsed->encoded_host_and_port();
  target.resource = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) target.resource += "?" + std::string(parsed->encoded_query());
  return target;
}

template <typename Stream>
class Socket final : public HubSocket {
 public:
  template <typename... Args>
  Socket(asio::io_context& io, Args&&... args) : io_(io), ws_(std::forward<Args>(args)...) {}

  ~Socket() override {
    // Closing without a closing handshake; the aborted operations finish here, so none of
    // their handlers runs later against a socket that is gone.
    abort();
    run_until(io_, [this] { return pending_ == 0; }, std::nullopt);
  }

  websocket::stream<Stream>& stream() { return ws_; }
  // Anything the stream needs to outlive it (the TLS settings).
  void keep(std::shared_ptr<void> owned) { kept_ = std::move(owned); }

  std::optional<ConnectFailure> handshake(const Target& target, SteadyTime deadline) {
    ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      // Only what the handshake needs: the token travels in the query alone.
      request.erase(http::field::user_agent);
    }));
    websocket::response_type response;
    std::optional<error_code> result;
    ++pending_;
    ws_.async_handshake(response, target.host_header, target.resource, [&](error_code error) {
      --pending_;
      result = error;
    });
    if (!run_or_abandon(io_, [&] { return result.has_value(); }, deadline, [this] { abort(); })) {
      return unreachable();
    }
    if (!*result) {
      ws_.text(true);
      ws_.control_callback([this](websocket::frame_type, beast::string_view) {
        last_heard_ = Clock::now();
      });
      last_heard_ = Clock::now();
      return std::nullopt;
    }
    if (*result == websocket::error::upgrade_declined) {
      const auto status = response.result_int();
      if (status == 401 || status == 403) return ConnectFailure{std::string(token_rejected_reason), true};
      return connect_failed();
    }
    return is_io_failure(*result) ? unreachable() : connect_failed();
  }

  bool send_text(const std::string& text, SteadyTime deadline) override {
    return write([&](auto done) { ws_.async_write(asio::buffer(text), done); }, deadline);
  }

  bool send_ping(SteadyTime deadline) override {
    return write([&](auto done) { ws_.async_ping("pelmor", done); }, deadline);
  }

  Incoming read(SteadyTime deadline, const std::function<bool()>& stop_waiting) override {
    if (!reading_ && !read_result_) {
      reading_ = true;
      ++pending_;
      ws_.async_read(buffer_, [this](error_code error, std::size_t) {
        --pending_;
        reading_ = false;
        read_result_ = error;
      });
    }
    run_until(io_, [&] { return read_result_.has_value() || stop_waiting(); }, deadline);
    if (!read_result_) return {};
    const auto error = *std::exchange(read_result_, std::nullopt);
    if (error == websocket::error::closed) return {Incoming::Kind::closed, {}};
    if (error) return {Incoming::Kind::failed, {}};
    last_heard_ = Clock::now();
    Incoming message{ws_.got_text() ? Incoming::Kind::text : Incoming::Kind::binary,
                     beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    return message;
  }

  SteadyTime last_heard() const override { return last_heard_; }

  void abort() {
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  template <typename Start>
  bool write(Start start, SteadyTime deadline) {
    if (writing_) return false;  // an earlier write never finished; the link is stuck
    writing_ = true;
    auto result = std::make_shared<std::optional<error_code>>();
    ++pending_;
    start([this, result](error_code error, std::size_t = 0) {
      --pending_;
      writing_ = false;
      *result = error;
    });
    if (!run_until(io_, [&] { return result->has_value(); }, deadline)) return false;
    return !**result;
  }

  asio::io_context& io_;
  std::shared_ptr<void> kept_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool writing_ = false;
  std::optional<error_code> read_result_;
  int pending_ = 0;
  SteadyTime last_heard_ = Clock::now();
};

std::optional<ConnectFailure> connect_tcp(asio::io_context& io, tcp::socket& socket,
                                          const Target& target, SteadyTime deadline) {
  tcp::resolver resolver(io);
  std::optional<error_code> resolved;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(target.host, target.port,
                         [&](error_code error, tcp::resolver::results_type results) {
                           resolved = error;
                           endpoints = std::move(results);
                         });
  if (!run_or_abandon(io, [&] { return resolved.has_value(); }, deadline,
                      [&] { resolver.cancel(); }) ||
      *resolved) {
    return unreachable();
  }
  // Each address in turn, on a socket made close-on-exec from its first moment: a command
  // started meanwhile by another thread must not inherit the session, which would keep it open
  // at the hub after this program has closed it.
  for (const auto& entry : endpoints) {
    const auto endpoint = entry.endpoint();
    error_code error;
    socket.close(error);
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    socket.assign(endpoint.protocol(), fd, error);
    if (error) {
      ::close(fd);
      continue;
    }
    std::optional<error_code> connected;
    socket.async_connect(endpoint, [&](error_code result) { connected = result; });
    if (!run_or_abandon(io, [&] { return connected.has_value(); }, deadline,
                        [&] { socket.close(error); })) {
      return unreachable();
    }
    if (!*connected) return std::nullopt;
  }
  return unreachable();
}

using PlainSocket = Socket<tcp::socket>;
using TlsSocket = Socket<ssl::stream<tcp::socket>>;

// Certificates are checked as the system does for everyone: its trust store (SSL_CERT_FILE
// and SSL_CERT_DIR are honoured by OpenSSL itself) and the host name.
std::expected<std::unique_ptr<HubSocket>, ConnectFailure> open_tls(asio::io_context& io,
                                                                   const Target& target,
                                                                   SteadyTime deadline) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code error;
  context->set_default_verify_paths(error);
  if (error) return std::unexpected(connect_failed());
  context->set_verify_mode(ssl::verify_peer);
  auto socket = std::make_unique<TlsSocket>(io, io, *context);
  socket->keep(context);
  auto& tls = socket->stream().next_layer();
  if (auto failed = connect_tcp(io, tls.next_layer(), target, deadline)) {
    return std::unexpected(*failed);
  }
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    return std::unexpected(connect_failed());
  }
  tls.set_verify_callback(ssl::host_name_verification(target.host));
  std::optional<error_code> shaken;
  tls.async_handshake(ssl::stream_base::client, [&](error_code e) { shaken = e; });
  if (!run_or_abandon(io, [&] { return shaken.has_value(); }, deadline,
                      [&] { socket->abort(); })) {
    return std::unexpected(unreachable());
  }
  if (*shaken) return std::unexpected(connect_failed());
  if (auto failed = socket->handshake(target, deadline)) return std::unexpected(*failed);
  return socket;
}

}  // namespace

std::expected<std::unique_ptr<HubSocket>, ConnectFailure> HubSocket::open(asio::io_context& io,
                                                                          const std::string& url,
                                                                          SteadyTime deadline) {
  const auto target = parse_target(url);
  if (!target) return std::unexpected(unreachable());
  if (target->secure) return open_tls(io, *target, deadline);
  auto socket = std::make_unique<PlainSocket>(io, io);
  if (auto failed = connect_tcp(io, socket->stream().next_layer(), *target, deadline)) {
    return std::unexpected(*failed);
  }
  if (auto failed = socket->handshake(*target, deadline)) return std::unexpected(*failed);
  return socket;
}

}  // namespace pelmor::runner
