// A real WebSocket hub on loopback for the runner's tests, written with Beast: it records the
// upgrade targets, every text and control frame it receives, and sends what a test asks it to.
// With a TLS context it serves wss://. Everything runs on its own io_context thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace pelmor::test {

class TestHub {
 public:
  // Kind chooses the write in write_next: ping sends a ping, and text or binary sets the message
  // type.
  struct Frame {
    enum class Kind { text, binary, ping };
    Kind kind;
    std::string data;
  };

  // Answers the upgrade with this status instead of accepting (0: accept).
  std::atomic<int> reject_status{0};
  // Accepts, then never reads again: pings go unanswered.
  std::atomic<bool> silent{false};
  // Reads the upgrade request and never answers it.
  std::atomic<bool> mute_upgrade{false};

  // Port 0 lets the system choose a free port. The TLS context is used at each accept, so it must
  // outlive the hub.
  explicit TestHub(boost::asio::ssl::context* tls = nullptr, unsigned short port = 0)
      : tls_(tls), acceptor_(io_) {
    // Listening happens before the thread starts, so port() is already valid when the constructor
    // returns, and a bind failure throws before any thread exists.
    listen(port);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestHub() {
    // Closing the acceptor fails the pending accept so the loop stops, dropping the sessions fails
    // their reads, and releasing the guard lets run() return once the remaining handlers finish.
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& session : sessions_) session->drop();
      work_.reset();
    });
    thread_.join();
  }
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  unsigned short port() const { return port_; }
  std::string api_base(std::string_view path = "/_api") const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           std::string(path);
  }

  // Records, copied under the lock.
  template <typename F>
  auto locked(F f) const -> decltype(f()) {
    // f runs under mutex_, so it must not call another accessor, which would lock the same
    // non-recursive mutex again.
    std::lock_guard lock(mutex_);
    return f();
  }
  std::vector<std::string> targets() const { return locked([&] { return targets_; }); }
  std::vector<std::string> received() const { return locked([&] { return received_; }); }
  std::size_t received_count() const { return locked([&] { return received_.size(); }); }
  std::vector<std::string> pongs() const { return locked([&] { return pongs_; }); }
  std::vector<std::string> pings() const { return locked([&] { return pings_; }); }
  std::vector<std::chrono::steady_clock::time_point> received_at() const {
    return locked([&] { return received_at_; });
  }
  int connections() const { return locked([&] { return connections_; }); }
  int open_sessions() const { return locked([&] { return open_; }); }

  // Waits (generously) until `condition` holds over the records; false when it never did.
  bool wait_for(const std::function<bool()>& condition,
                std::chrono::seconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lock(mutex_);
    // The predicate releases the lock while condition runs, because the condition usually calls
    // accessors that lock mutex_ themselves. It is checked again after every note.
    return changed_.wait_for(lock, limit, [&] {
      lock.unlock();
      const bool holds = condition();
      lock.lock();
      return holds;
    });
  }
  // Waits for the n-th received text (1-based) and returns it.
  std::string wait_received(std::size_t n) const {
    wait_for([&] { return received().size() >= n; });
    const auto texts = received();
    // n counts from 1: n = 2 returns the second text. After a timeout the result is "<nothing>".
    return texts.size() >= n ? texts[n - 1] : std::string("<nothing>");
  }

  // To the newest open session.
  void send(Frame frame) {
    boost::asio::post(io_, [this, frame = std::move(frame)] {
      // Only the most recently accepted session gets the frame; with no sessions it is dropped.
      if (!sessions_.empty()) sessions_.back()->send(frame);
    });
  }
  void send_text(std::string text) { send({Frame::Kind::text, std::move(text)}); }
  // Ends every session with a close frame.
  void close_all() {
    boost::asio::post(io_, [this] {
      for (auto& session : sessions_) session->close();
    });
  }
  // Ends every session by closing its TCP connection, as a hub that vanished.
  void drop_all() {
    boost::asio::post(io_, [this] {
      for (auto& session : sessions_) session->drop();
      // After the clear, later sends and close_all reach none of these sessions. Each session
      // stays alive only while a pending handler still holds a pointer to it.
      sessions_.clear();
    });
  }

 private:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;

  // The change runs under mutex_, and the notification follows once the lock is released, so
  // waiters see the change.
  void note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex_);
      change();
    }
    changed_.notify_all();
  }

  // A common base lets sessions_ hold plain and TLS sessions side by side.
  struct SessionBase {
    virtual ~SessionBase() = default;
    virtual void send(const Frame& frame) = 0;
    virtual void close() = 0;
    virtual void drop() = 0;
  };

  template <typename Stream>
  struct Session : SessionBase, std::enable_shared_from_this<Session<Stream>> {
    Session(TestHub& owner, Stream stream) : hub(owner), ws(std::move(stream)) {}

    void start() {
      auto self = this->shared_from_this();
      // The upgrade request is read on the layer below the WebSocket, so its target can be
      // recorded and a status other than 101 can be sent. self keeps the session alive while the
      // read is pending.
      boost::beast::http::async_read(ws.next_layer(), buffer, request,
                                     [self](error_code error, std::size_t) {
                                       if (!error) self->on_request();
                                     });
    }
    void on_request() {
      // Every request is recorded, including the ones later muted or rejected.
      hub.note([&] { hub.targets_.push_back(std::string(request.target())); });
      if (hub.mute_upgrade.load()) return;
      if (const int status = hub.reject_status.load()) {
        // 11 is HTTP/1.1. The handler captures response, which keeps it alive until the write
        // completes; the connection is then dropped.
        auto response = std::make_shared<boost::beast::http::response<boost::beast::http::string_body>>(
            static_cast<boost::beast::http::status>(status), 11);
        response->set(boost::beast::http::field::connection, "close");
        response->prepare_payload();
        auto self = this->shared_from_this();
        boost::beast::http::async_write(ws.next_layer(), *response,
                                        [self, response](error_code, std::size_t) { self->drop(); });
        return;
      }
      // The callback fires only while a read is in progress, so a silent session records no pings
      // or pongs.
      ws.control_callback([this](boost::beast::websocket::frame_type kind,
                                 boost::beast::string_view payload) {
        if (kind == boost::beast::websocket::frame_type::pong) {
          hub.note([&] { hub.pongs_.emplace_back(payload); });
        } else if (kind == boost::beast::websocket::frame_type::ping) {
          hub.note([&] { hub.pings_.emplace_back(payload); });
        }
      });
      auto self = this->shared_from_this();
      // Passing the request that was already read stops Beast from reading the handshake a second
      // time.
      ws.async_accept(request, [self](error_code error) {
        if (error) return;
        self->hub.note([&] {
          // connections_ counts every accepted session, while open_ falls again in ended.
          ++self->hub.connections_;
          ++self->hub.open_;
        });
        self->open = true;
        // A silent session has no read pending, so Beast answers no pings and processes no close
        // frame.
        if (!self->hub.silent.load()) self->read();
      });
    }
    void read() {
      // The buffer is emptied so that it holds only the next message.
      buffer.consume(buffer.size());
      auto self = this->shared_from_this();
      ws.async_read(buffer, [self](error_code error, std::size_t) {
        // Any read error, including a close from the client, ends the session.
        if (error) return self->ended();
        // Binary messages are read but not recorded.
        if (self->ws.got_text()) {
          auto text = boost::beast::buffers_to_string(self->buffer.data());
          self->hub.note([&] {
            self->hub.received_.push_back(text);
            self->hub.received_at_.push_back(std::chrono::steady_clock::now());
          });
        }
        self->read();
      });
    }
    void ended() {
      // The exchange lets ended run once only, even when both drop and a failed read call it, so
      // open_ falls by one.
      if (!std::exchange(open, false)) return;
      hub.note([&] { --hub.open_; });
    }
    void send(const Frame& frame) override {
      outgoing.push_back(frame);
      // Beast allows one write at a time. Only a send into an empty queue starts writing, and each
      // completion then starts the next frame.
      if (outgoing.size() == 1) write_next();
    }
    void write_next() {
      if (outgoing.empty() || !open) return;
      auto self = this->shared_from_this();
      const Frame& frame = outgoing.front();
      // On error the remaining frames stay queued and nothing more is written.
      auto done = [self](error_code error, std::size_t = 0) {
        self->outgoing.pop_front();
        if (error) return;
        self->write_next();
      };
      if (frame.kind == Frame::Kind::ping) {
        ws.async_ping(boost::beast::websocket::ping_data(frame.data.c_str()), done);
      } else {
        // Sets the message type for the write that follows.
        ws.text(frame.kind == Frame::Kind::text);
        ws.async_write(boost::asio::buffer(frame.data), done);
      }
    }
    void close() override {
      auto self = this->shared_from_this();
      // The close result is ignored; the read loop sees the closure and calls ended.
      ws.async_close(boost::beast::websocket::close_code::normal, [self](error_code) {});
    }
    void drop() override {
      error_code ignored;
      // Closes the TCP socket directly, even under TLS, with no close frame or TLS shutdown, so
      // the peer sees the connection cut off.
      boost::beast::get_lowest_layer(ws).close(ignored);
      ended();
    }

    TestHub& hub;
    boost::beast::websocket::stream<Stream> ws;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> request;
    std::deque<Frame> outgoing;
    bool open = false;
  };

  void listen(unsigned short port) {
    const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    // reuse_address lets a fixed port given to the constructor be bound again soon after an
    // earlier hub closed.
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // The port is read back so that a request for port 0 reports the port actually bound.
    port_ = acceptor_.local_endpoint().port();
    accept();
  }

  void accept() {
    acceptor_.async_accept([this](error_code error, tcp::socket socket) {
      // An error, such as the acceptor being closed by the destructor, ends the accept loop.
      if (error) return;
      if (tls_) {
        auto session = std::make_shared<Session<boost::beast::ssl_stream<tcp::socket>>>(
            *this, boost::beast::ssl_stream<tcp::socket>(std::move(socket), *tls_));
        // The session is listed before its TLS handshake. If the handshake fails, it stays listed
        // without ever opening.
        sessions_.push_back(session);
        session->ws.next_layer().async_handshake(boost::asio::ssl::stream_base::server,
                                                 [session](error_code e) {
                                                   if (!e) session->start();
                                                 });
      } else {
        auto session = std::make_shared<Session<tcp::socket>>(*this, std::move(socket));
        sessions_.push_back(session);
        session->start();
      }
      // Accepts the next connection.
      accept();
    });
  }

  boost::asio::ssl::context* tls_;
  // io_ is declared before acceptor_ because the acceptor is constructed from it.
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::shared_ptr<SessionBase>> sessions_;  // io thread only

  // mutable lets the const accessors lock the mutex and wait on the condition variable.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> targets_, received_, pongs_, pings_;
  std::vector<std::chrono::steady_clock::time_point> received_at_;
  int connections_ = 0;
  int open_ = 0;
};

}  // namespace pelmor::test
