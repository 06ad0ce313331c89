#include "util/threads.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <memory>

namespace pelmor::util {
namespace {

// Enough for the crash hook, which only formats into small buffers and calls write(2).
constexpr std::size_t signal_stack_size = 64 * 1024;

struct ThreadStart {
  std::move_only_function<void()> task;
};

void* thread_main(void* argument) {
  const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
  const SignalStack stack;
  try {
    start->task();
  } catch (...) {
    // Nothing above this frame can catch it; the crash hook records it as uncaught.
    std::terminate();
  }
  return nullptr;
}

}  // namespace

SignalStack::SignalStack() {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // One page below the stack stays inaccessible, so a handler that overruns it faults rather
  // than writing over whatever lies below.
  const std::size_t size = page + signal_stack_size;
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;
  ::mprotect(mapping, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = signal_stack_size;
  if (::sigaltstack(&stack, &previous_) != 0) {
    ::munmap(mapping, size);
    return;
  }
  mapping_ = mapping;
  mapping_size_ = size;
}

SignalStack::~SignalStack() {
  if (!mapping_) return;
  // Only "disabled" or "in use" can be read back; setting wants 0 or SS_DISABLE.
  previous_.ss_flags = (previous_.ss_flags & SS_DISABLE) ? SS_DISABLE : 0;
  ::sigaltstack(&previous_, nullptr);
  ::munmap(mapping_, mapping_size_);
}

bool start_thread(std::move_only_function<void()> task, std::size_t stack_size) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  if (stack_size != 0) ::pthread_attr_setstacksize(&attributes, stack_size);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(task)});
  pthread_t thread;
  const bool started = ::pthread_create(&thread, &attributes, thread_main, start.get()) == 0;
  ::pthread_attr_destroy(&attributes);
  if (started) static_cast<void>(start.release());
  return started;
}

}  // namespace pelmor::util
