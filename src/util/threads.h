// Every thread the program starts, and the alternate signal stack each of them gets: a crash
// handler runs on that stack, so a thread that overflows its own stack still leaves a record.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>

namespace pelmor::util {

// Gives the calling thread an alternate signal stack for as long as the object lives; the one
// it replaced (if any) comes back when it goes. Without memory for it the thread goes on
// without one.
class SignalStack {
 public:
  SignalStack();
  ~SignalStack();
  SignalStack(const SignalStack&) = delete;
  SignalStack& operator=(const SignalStack&) = delete;

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  stack_t previous_{};
};

// Starts a detached thread that runs `task` on a signal stack of its own. A `stack_size` of 0
// keeps the system's default size. Returns false, dropping the task, when no thread could be
// started. An exception that escapes the task ends the process, as it would from std::thread.
bool start_thread(std::move_only_function<void()> task, std::size_t stack_size = 0);

}  // namespace pelmor::util
