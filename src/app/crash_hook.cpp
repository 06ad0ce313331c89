#include "app/crash_hook.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "util/threads.h"

namespace pelmor::app {
namespace {

// Everything below the handlers runs inside signal handlers too, so it only uses write(2),
// open(2), mkdir(2) and close(2) on buffers that were filled before any crash could happen.

constexpr std::size_t path_capacity = 4096;

struct CrashTarget {
  char folder[path_capacity] = {};
  char file[path_capacity] = {};
  bool known = false;
};

CrashTarget crash_target;
std::atomic<bool> target_chosen{false};
// The first panic is recorded; a second one (fatal's own abort, a crash while recording, another
// thread) only ends the process, so every crash leaves exactly one record. `recorder` is the
// kernel's id of the thread that records, `record_complete` says it has finished.
std::atomic<pid_t> recorder{0};
std::atomic<bool> record_complete{false};
// A crash on another thread would end the process while the first record is being written; it
// waits this long for that record first. Writing one takes far less unless the disk stalls.
constexpr int record_wait_ms = 5000;

void choose_crash_target() {
  std::filesystem::path folder;
  if (const char* local = std::getenv("LOCALAPPDATA"); local && local[0] != '\0') {
    folder = std::filesystem::path(local) / "Pelmor";
  } else if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
    folder = std::filesystem::path(home) / ".pelmor";
  } else {
    crash_target.known = false;
    target_chosen = true;
    return;
  }
  const std::string folder_text = folder.string();
  const std::string file_text = (folder / "crash.log").string();
  // A path too long for the buffers cannot be opened anyway; the record then goes to stderr only.
  crash_target.known = file_text.size() < path_capacity;
  if (crash_target.known) {
    std::memcpy(crash_target.folder, folder_text.c_str(), folder_text.size() + 1);
    std::memcpy(crash_target.file, file_text.c_str(), file_text.size() + 1);
  }
  target_chosen = true;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Decimal digits of `value`, written into `buffer` without allocating.
std::string_view decimal(unsigned long value, char (&buffer)[24]) {
  char* end = buffer + sizeof buffer;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return {p, static_cast<std::size_t>(end - p)};
}

struct Panic {
  std::string_view file;
  unsigned long line = 0, column = 0;
  std::string_view message_head, message_tail;
};

// "panicked at {file}:{line}:{col}:\n{msg}\n"
void write_description(int fd, const Panic& panic) {
  char line_digits[24], column_digits[24];
  write_all(fd, "panicked at ");
  write_all(fd, panic.file);
  write_all(fd, ":");
  write_all(fd, decimal(panic.line, line_digits));
  write_all(fd, ":");
  write_all(fd, decimal(panic.column, column_digits));
  write_all(fd, ":\n");
  write_all(fd, panic.message_head);
  write_all(fd, panic.message_tail);
  write_all(fd, "\n");
}

// Creates every missing level of the crash folder; failures show up when the file is opened.
void make_crash_folder() {
  char folder[path_capacity];
  std::memcpy(folder, crash_target.folder, path_capacity);
  for (char* p = folder + 1; *p != '\0'; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    ::mkdir(folder, 0777);
    *p = '/';
  }
  ::mkdir(folder, 0777);
}

void wait_for_record() {
  constexpr timespec pause{0, 10'000'000};
  for (int waited = 0; !record_complete && waited < record_wait_ms; waited += 10) {
    ::nanosleep(&pause, nullptr);
  }
}

void write_record(const Panic& panic) {
  write_all(STDERR_FILENO, "pelmor panic: ");
  write_description(STDERR_FILENO, panic);
  if (!target_chosen || !crash_target.known) return;
  make_crash_folder();
  const int fd = ::open(crash_target.file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  write_description(fd, panic);
  ::close(fd);
}

void record_panic(const Panic& panic) {
  const pid_t self = ::gettid();
  pid_t first = 0;
  if (!recorder.compare_exchange_strong(first, self)) {
    // The recording thread itself never waits for its own record (fatal's abort, a fault while
    // recording); any other thread does.
    if (first != self) wait_for_record();
    return;
  }
  write_record(panic);
  record_complete = true;
}

constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::string_view signal_message(int signal) {
  switch (signal) {
    case SIGSEGV: return "signal SIGSEGV: invalid memory access";
    case SIGBUS: return "signal SIGBUS: bus error";
    case SIGILL: return "signal SIGILL: illegal instruction";
    case SIGFPE: return "signal SIGFPE: arithmetic error";
    case SIGABRT: return "signal SIGABRT: the program aborted";
    default: return "signal: unexpected";
  }
}

void on_crash_signal(int signal) {
  // Where the fault happened is not known here, and guessing would mislead whoever reads the log.
  record_panic({"signal", 0, 0, signal_message(signal), {}});
  // Only now back to the default: handlers belong to the whole process, so resetting on entry
  // would let a second thread that crashes with the same signal end the process at once,
  // before the first record is written. The signal stays blocked while this handler runs, so
  // raising it again ends the process with it once the handler returns, and the exit status
  // and core dump stay truthful.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  ::raise(signal);
}

void on_terminate() {
  if (const auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      record_panic({"exception", 0, 0, "uncaught exception: ", e.what()});
    } catch (...) {
      record_panic({"exception", 0, 0, "uncaught exception of an unknown type", {}});
    }
  } else {
    record_panic({"exception", 0, 0, "terminate called without an active exception", {}});
  }
  std::abort();
}

}  // namespace

void install_crash_hook() {
  choose_crash_target();
  std::set_terminate(on_terminate);

  // The handlers run on a stack of their own, so that a stack overflow can still be recorded.
  // The main thread keeps it for the life of the process; every other thread of the program
  // gets its own from util::start_thread.
  static const auto* const main_thread_stack = new util::SignalStack();
  static_cast<void>(main_thread_stack);

  struct sigaction action {};
  action.sa_handler = on_crash_signal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : crash_signals) ::sigaction(signal, &action, nullptr);
}

void fatal(std::string_view message, std::source_location where) {
  // Without the hook installed the crash folder is chosen now; there is no signal context here.
  if (!target_chosen) choose_crash_target();
  record_panic({where.file_name(), where.line(), where.column(), message, {}});
  std::abort();
}

}  // namespace pelmor::app
