#include "gateway/workers.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "util/errno_text.h"
#include "util/threads.h"

namespace pelmor::gateway {
namespace {

using Clock = std::chrono::steady_clock;

// Event tags: the listener, the sweep timer, then one id per waiting connection.
constexpr std::uint64_t listener_tag = 0;
constexpr std::uint64_t timer_tag = 1;

// Workers kept even when there is nothing to do, and how long a surplus worker stays idle
// before it ends.
constexpr std::size_t resident_workers = 2;
constexpr int surplus_idle_ms = 30'000;

// Worker threads need little stack; a small one keeps the C library's cache of stacks able to
// hold them.
constexpr std::size_t worker_stack_size = 1024 * 1024;

// Waiting connections may use at most half of the descriptors the process may open, so the
// rest of the program never runs short because of them; one that waits to send a file holds
// the file's descriptor too.
std::size_t waiting_bound(std::size_t configured) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return configured;
  }
  return std::max<std::size_t>(1, std::min<std::size_t>(configured, limit.rlim_cur / 4));
}

class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(Socket listener, GateState state, util::UniqueFd events, util::UniqueFd timer)
      : state_(std::move(state)),
        listener_(std::move(listener)),
        events_(std::move(events)),
        timer_(std::move(timer)),
        max_waiting_(waiting_bound(state_.limits.max_waiting)) {}

  bool add_worker() {
    {
      std::lock_guard lock(count_mutex_);
      if (workers_ >= std::max(state_.limits.max_workers, std::size_t{1})) return false;
      ++workers_;
      ++idle_;
    }
    if (util::start_thread([self = shared_from_this()] { self->run(); }, worker_stack_size)) {
      return true;
    }
    std::lock_guard lock(count_mutex_);
    --workers_;
    --idle_;
    return false;
  }

 private:
  struct Waiting {
    WaitingConnection waiting;
    Clock::time_point deadline;
  };

  void run() {
    // sendfile cannot be asked for an error in place of SIGPIPE, whose default ends the
    // program, when the page hangs up in the middle of a file. Blocked, the signal stays
    // pending on this thread alone and the send fails with EPIPE.
    sigset_t broken_pipe;
    ::sigemptyset(&broken_pipe);
    ::sigaddset(&broken_pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    while (true) {
      epoll_event event{};
      const int n = ::epoll_wait(events_.get(), &event, 1, surplus_idle_ms);
      if (n < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (n == 0) {
        if (retire()) return;
        continue;
      }
      // The last idle worker is about to be busy: start another, so that new connections
      // never wait for this one to finish while the bound allows.
      bool grow;
      {
        std::lock_guard lock(count_mutex_);
        grow = --idle_ == 0;
      }
      if (grow) add_worker();
      try {
        handle(event.data.u64);
      } catch (const std::exception& error) {
        // Nothing may escape a worker: an exception here would end the whole program.
        log_gate_error(error.what());
      }
      std::lock_guard lock(count_mutex_);
      ++idle_;
    }
  }

  bool retire() {
    std::lock_guard lock(count_mutex_);
    if (workers_ <= resident_workers) return false;
    --workers_;
    --idle_;
    return true;
  }

  void handle(std::uint64_t tag) {
    if (tag == listener_tag) {
      // Under load the next connection is often queued already: taking it at once spares this
      // worker a sleep and another one a wake-up.
      while (accept_one()) {
      }
    } else if (tag == timer_tag) {
      std::uint64_t expirations;
      if (::read(timer_.get(), &expirations, sizeof expirations) > 0) sweep();
    } else if (auto waiting = take(tag)) {
      auto unfinished = waiting->sending    ? continue_file_answer(state_, std::move(*waiting))
                        : waiting->draining ? continue_drain(std::move(*waiting))
                                            : serve_connection(state_, std::move(waiting->connection));
      if (unfinished) park(std::move(*unfinished));
    }
  }

  // Accepts and serves one connection; false when none was waiting.
  bool accept_one() {
    Socket connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int accept_error = errno;
    // The listener wakes one worker at a time: re-armed at once, it wakes the next worker for
    // the next connection while this one serves, and no two workers race for one connection.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = listener_tag;
    ::epoll_ctl(events_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
    if (!connection) {
      errno = accept_error;
      // Out of descriptors: the silent connection that has waited longest makes room. When
      // none waits, a short pause keeps the still-ready listener from spinning a core.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::lock_guard lock(waiting_mutex_);
        if (!evict_oldest()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }
    if (auto unfinished = serve_connection(state_, std::move(connection), /*if_ready=*/true)) {
      park(std::move(*unfinished));
    }
    return true;
  }

  // The queue of a waiting connection: reading its request, draining, sending.
  static std::size_t kind_of(const WaitingConnection& waiting) {
    return waiting.sending ? 2 : waiting.draining ? 1 : 0;
  }

  // A connection whose request has not begun, whose answer the page has not read on, or whose
  // unneeded body is being drained waits in the event set without a worker.
  void park(WaitingConnection waiting) {
    std::lock_guard lock(waiting_mutex_);
    if (waiting_.size() >= max_waiting_) evict_oldest();
    const std::uint64_t id = next_id_++;
    const int fd = waiting.connection.get();
    const bool sending = waiting.sending.has_value();
    const bool was_empty = waiting_.empty();
    const auto deadline = waiting.draining ? waiting.draining->deadline
                          : sending        ? Clock::now() + state_.limits.write_timeout
                                           : Clock::now() + state_.limits.read_timeout;
    waiting_.emplace(id, Waiting{std::move(waiting), deadline});
    order_[kind_of(waiting_.at(id).waiting)].push_back(id);
    epoll_event event{};
    // A page that has ended its side only (it sent all it will) may still read the answer: for
    // a send, only room or a broken connection count, or such a page would wake a worker in a
    // loop.
    event.events = (sending ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
    event.data.u64 = id;
    // A connection that has waited before is still in the event set, with its one-shot spent.
    if (::epoll_ctl(events_.get(), EPOLL_CTL_ADD, fd, &event) != 0 &&
        (errno != EEXIST || ::epoll_ctl(events_.get(), EPOLL_CTL_MOD, fd, &event) != 0)) {
      log_gate_error(util::errno_text(sending ? "wait to send" : "wait to read"));
      waiting_.erase(id);
      return;
    }
    if (was_empty) arm_timer(true);
  }

  std::optional<WaitingConnection> take(std::uint64_t id) {
    std::lock_guard lock(waiting_mutex_);
    const auto found = waiting_.find(id);
    // Already timed out or evicted by another worker.
    if (found == waiting_.end()) return std::nullopt;
    // Its one-shot event is spent, so it stays quiet in the event set until its close removes
    // it from there or it waits again.
    auto entry = waiting_.extract(found);
    if (waiting_.empty()) arm_timer(false);
    return std::optional<WaitingConnection>(std::move(entry.mapped().waiting));
  }

  // Connections whose time has run out are closed, as a blocking read or write would have given
  // up on them: a request that has not begun, an answer the page has not read on, a drain.
  void sweep() {
    std::lock_guard lock(waiting_mutex_);
    const auto now = Clock::now();
    for (auto& order : order_) {
      while (!order.empty()) {
        const auto found = waiting_.find(order.front());
        if (found != waiting_.end()) {
          if (found->second.deadline > now) break;
          // A drain that ends at its time is no fault: the answer has gone.
          if (found->second.waiting.sending) {
            log_gate_error("write timed out");
          } else if (!found->second.waiting.draining) {
            log_gate_error("read timed out");
          }
          waiting_.erase(found);
        }
        order.pop_front();
      }
    }
    if (waiting_.empty()) arm_timer(false);
  }

  // Closes the connection that has been silent longest, one whose request has not begun before
  // any other. The caller holds waiting_mutex_.
  bool evict_oldest() {
    for (auto& order : order_) {
      while (!order.empty()) {
        const auto found = waiting_.find(order.front());
        order.pop_front();
        if (found != waiting_.end()) {
          waiting_.erase(found);
          return true;
        }
      }
    }
    return false;
  }

  // The timer ticks once a second while any connection waits, and is still otherwise.
  void arm_timer(bool on) {
    itimerspec tick{};
    if (on) tick.it_interval.tv_sec = tick.it_value.tv_sec = 1;
    ::timerfd_settime(timer_.get(), 0, &tick, nullptr);
  }

  const GateState state_;
  const Socket listener_;
  const util::UniqueFd events_;
  const util::UniqueFd timer_;
  const std::size_t max_waiting_;

  std::mutex count_mutex_;
  std::size_t workers_ = 0;
  std::size_t idle_ = 0;

  std::mutex waiting_mutex_;
  std::unordered_map<std::uint64_t, Waiting> waiting_;
  // Ids in the order they began to wait, one queue for each way of waiting (each has its own
  // time limit, so every queue is in the order of its deadlines); ids already gone are skipped
  // when met.
  std::array<std::deque<std::uint64_t>, 3> order_;
  std::uint64_t next_id_ = timer_tag + 1;
};

}  // namespace

std::expected<void, std::string> start_workers(Socket listener, GateState state) {
  // Every accepted connection inherits these from the listener, which saves three system calls
  // per connection.
  const int on = 1;
  ::setsockopt(listener.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval read_timeout = as_timeval(state.limits.read_timeout);
  ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVTIMEO, &read_timeout, sizeof read_timeout);
  const timeval write_timeout = as_timeval(state.limits.write_timeout);
  ::setsockopt(listener.get(), SOL_SOCKET, SO_SNDTIMEO, &write_timeout, sizeof write_timeout);

  util::UniqueFd events(::epoll_create1(EPOLL_CLOEXEC));
  if (!events) return std::unexpected(util::errno_text("event set"));
  util::UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!timer) return std::unexpected(util::errno_text("timer"));
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = listener_tag;
  if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, listener.get(), &event) != 0) {
    return std::unexpected(util::errno_text("event set"));
  }
  event.events = EPOLLIN;
  event.data.u64 = timer_tag;
  if (::epoll_ctl(events.get(), EPOLL_CTL_ADD, timer.get(), &event) != 0) {
    return std::unexpected(util::errno_text("event set"));
  }
  auto workers = std::make_shared<Workers>(std::move(listener), std::move(state),
                                           std::move(events), std::move(timer));
  // The workers keep the pool alive between them; it lives as long as the process.
  if (!workers->add_worker()) return std::unexpected("couldn't start a gate worker");
  for (std::size_t i = 1; i < resident_workers; ++i) workers->add_worker();
  return {};
}

}  // namespace pelmor::gateway
