// The threads that serve the gate's connections: every connection gets a thread of its own
// for as long as it lasts, so a slow or idle page never holds up another.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "gateway/gate.h"

namespace pelmor::gateway {

// Creating a thread costs far more than answering a small file, and the accept loop would pay
// it for every request; so a thread whose connection has ended waits a while for the next one
// instead of ending. There is no upper bound on threads: a connection never waits for another
// to finish.
class ConnectionThreads : public std::enable_shared_from_this<ConnectionThreads> {
 public:
  explicit ConnectionThreads(GateState state) : state_(std::move(state)) {}

  // Hands the connection to a waiting thread, or starts a new thread for it. When no thread
  // can be started the connection is closed unanswered and the caller goes on.
  void serve(Socket connection);

 private:
  struct Waiting;

  void run(Socket connection);

  const GateState state_;
  std::mutex mutex_;
  // Threads without a connection, the one that went idle last at the back: it is the next to
  // get work, so seldom-needed threads age out.
  std::vector<std::shared_ptr<Waiting>> waiting_;
};

}  // namespace pelmor::gateway
