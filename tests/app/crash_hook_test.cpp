#include "app/crash_hook.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/app.h"
#include "support/temp_dir.h"
#include "util/files.h"
#include "util/threads.h"

// AddressSanitizer gives every thread an alternate signal stack of its own. The program's
// threads must not depend on that, so these tests run without it, as the program does outside
// the sanitizer build.
extern "C" const char* __asan_default_options() { return "use_sigaltstack=0"; }

namespace pelmor::app {
namespace {

// Recurses until the stack runs out, long before the depth limit is reached.
int overflow_stack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth > 1'000'000'000) return frame[0];
  return overflow_stack(depth + 1) + frame[0];
}

struct ChildEnd {
  std::string stderr_text;
  int signal = 0;  // the signal that ended the child; 0 when it exited
};

// Runs `crash` in a child process with the given crash-folder variables and the temporary
// folder as working folder, after installing the hook as the program does first thing.
ChildEnd crash_in_child(const std::filesystem::path& cwd, std::optional<std::string> local_app_data,
                        std::optional<std::string> home, const std::function<void()>& crash) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) ADD_FAILURE() << "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDERR_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(90);
    local_app_data ? ::setenv("LOCALAPPDATA", local_app_data->c_str(), 1)
                   : ::unsetenv("LOCALAPPDATA");
    home ? ::setenv("HOME", home->c_str(), 1) : ::unsetenv("HOME");
    install_crash_hook();
    crash();
    ::_exit(91);
  }
  ::close(pipe_fds[1]);
  ChildEnd end;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    end.stderr_text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  return end;
}

std::string description(const std::source_location& where, std::string_view message) {
  return "panicked at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) +
         ":" + std::to_string(where.column()) + ":\n" + std::string(message) + "\n";
}

TEST(CrashHook, RecordsEveryKindOfCrashOnceOnStderrAndInTheLog) {
  const auto where = std::source_location::current();
  struct Case {
    const char* what;
    std::function<void()> crash;
    int signal;
    std::string description;
  };
  const Case cases[] = {
      {"fatal", [&] { fatal("web url", where); }, SIGABRT, description(where, "web url")},
      {"uncaught exception",
       [] { std::thread([] { throw std::runtime_error("bad state"); }).join(); }, SIGABRT,
       "panicked at exception:0:0:\nuncaught exception: bad state\n"},
      {"segmentation fault", [] { ::raise(SIGSEGV); }, SIGSEGV,
       "panicked at signal:0:0:\nsignal SIGSEGV: invalid memory access\n"},
      {"stack overflow", [] { overflow_stack(0); }, SIGSEGV,
       "panicked at signal:0:0:\nsignal SIGSEGV: invalid memory access\n"},
      {"arithmetic error", [] { ::raise(SIGFPE); }, SIGFPE,
       "panicked at signal:0:0:\nsignal SIGFPE: arithmetic error\n"},
      {"abort", [] { std::abort(); }, SIGABRT,
       "panicked at signal:0:0:\nsignal SIGABRT: the program aborted\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto end = crash_in_child(dir.path(), (dir / "local").string(), (dir / "home").string(),
                                    c.crash);
    EXPECT_EQ(end.signal, c.signal);
    EXPECT_EQ(end.stderr_text, "pelmor panic: " + c.description);
    EXPECT_EQ(util::read_file(dir / "local" / "Pelmor" / "crash.log"), c.description);
    EXPECT_FALSE(std::filesystem::exists(dir / "home" / ".pelmor"));
  }
}

TEST(CrashHook, RecordsAStackOverflowOnEveryKindOfThreadTheProgramStarts) {
  const std::string overflow_record =
      "panicked at signal:0:0:\nsignal SIGSEGV: invalid memory access\n";
  struct Case {
    const char* what;
    std::function<void(std::function<void()>)> start;
  };
  const Case cases[] = {
      {"a thread of util::start_thread",
       [](std::function<void()> task) {
         if (!util::start_thread(std::move(task))) ::_exit(92);
       }},
      {"a small-stack thread of util::start_thread",
       [](std::function<void()> task) {
         if (!util::start_thread(std::move(task), 256 * 1024)) ::_exit(92);
       }},
      {"a timer",
       [](std::function<void()> task) {
         Effects::real().after(std::chrono::milliseconds(1), std::move(task));
       }},
      {"a probe", [](std::function<void()> task) { Effects::real().spawn(std::move(task)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto end = crash_in_child(dir.path(), (dir / "local").string(), std::nullopt, [&] {
      c.start([] { overflow_stack(0); });
      // The main thread waits for the crash, which ends the whole process.
      for (;;) ::pause();
    });
    EXPECT_EQ(end.signal, SIGSEGV);
    EXPECT_EQ(end.stderr_text, "pelmor panic: " + overflow_record);
    EXPECT_EQ(util::read_file(dir / "local" / "Pelmor" / "crash.log"), overflow_record);
  }
}

// How many threads of `pid` have `signal` blocked, as the kernel blocks a signal in the thread
// that runs its handler.
int threads_handling(pid_t pid, int signal) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  int handling = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigBlk:")) continue;
      const auto mask = std::stoull(line.substr(7), nullptr, 16);
      if (mask & (1ull << (signal - 1))) ++handling;
    }
  }
  return handling;
}

TEST(CrashHook, ACrashOnAnotherThreadWaitsForTheFirstRecord) {
  // The crash log is a FIFO here: the first crash's record waits there until the test opens the
  // other end, and a second thread crashes meanwhile, with another signal or the same one (two
  // threads reading the same bad pointer).
  for (const int second : {SIGFPE, SIGSEGV}) {
    SCOPED_TRACE(second);
    test::TempDir dir;
    const auto folder = dir / "local" / "Pelmor";
    std::filesystem::create_directories(folder);
    const auto log = folder / "crash.log";
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    int err_pipe[2], go_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    ASSERT_EQ(::pipe(go_pipe), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(err_pipe[1], STDERR_FILENO);
      ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
      install_crash_hook();
      std::thread([go = go_pipe[0], second] {
        char byte;
        if (::read(go, &byte, 1) == 1) ::raise(second);
      }).detach();
      ::raise(SIGSEGV);
      ::_exit(91);
    }
    ::close(err_pipe[1]);
    ::close(go_pipe[0]);

    // The first record is on stderr, and its writer now waits to open the log.
    const std::string record = "panicked at signal:0:0:\nsignal SIGSEGV: invalid memory access\n";
    std::string stderr_text;
    char buffer[512];
    while (stderr_text.find(record) == std::string::npos) {
      const ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
      ASSERT_GT(n, 0) << stderr_text;
      stderr_text.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_EQ(::write(go_pipe[1], "x", 1), 1);

    // Once the second crash is in its handler, or the process has ended, let the record through.
    const int handling = second == SIGSEGV ? 2 : 1;
    int status = 0;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(ended = ::waitpid(pid, &status, WNOHANG) == pid) &&
           threads_handling(pid, second) < handling &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const int fifo = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    std::string logged;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{fifo, POLLIN, 0};
      if (::poll(&wait, 1, 20) > 0) {
        const ssize_t n = ::read(fifo, buffer, sizeof buffer);
        if (n > 0) {
          logged.append(buffer, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 && !logged.empty()) break;  // written and closed
      }
      if (ended || (ended = ::waitpid(pid, &status, WNOHANG) == pid)) {
        if (logged.empty()) break;
      }
    }
    ::close(fifo);
    if (!ended) ::waitpid(pid, &status, 0);
    for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;) {
      stderr_text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(err_pipe[0]);
    ::close(go_pipe[1]);

    EXPECT_EQ(logged, record);
    EXPECT_EQ(stderr_text, "pelmor panic: " + record) << "one crash, one record";
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == second) << WTERMSIG(status);
  }
}

TEST(CrashHook, ChoosesTheCrashFolderFromTheEnvironment) {
  const auto where = std::source_location::current();
  const auto crash = [&] { fatal("boom", where); };
  test::TempDir dir;
  const auto home = dir / "home";
  const auto deep = dir / "a" / "b";

  // HOME without LOCALAPPDATA; two crashes append to the same log.
  crash_in_child(dir.path(), std::nullopt, home.string(), crash);
  const auto end = crash_in_child(dir.path(), std::nullopt, home.string(), crash);
  EXPECT_EQ(end.stderr_text, "pelmor panic: " + description(where, "boom"));
  EXPECT_EQ(util::read_file(home / ".pelmor" / "crash.log"),
            description(where, "boom") + description(where, "boom"));

  // Every missing level of the folder is created.
  crash_in_child(dir.path(), deep.string(), home.string(), crash);
  EXPECT_EQ(util::read_file(deep / "Pelmor" / "crash.log"), description(where, "boom"));
}

TEST(CrashHook, WithNowhereToWriteStillReportsOnStderr) {
  const auto where = std::source_location::current();
  test::TempDir dir;
  ASSERT_TRUE(util::write_file_whole(dir / "blocker", "x"));
  struct Case {
    const char* what;
    std::optional<std::string> local_app_data, home;
  };
  const Case cases[] = {
      {"no HOME and no LOCALAPPDATA", std::nullopt, std::nullopt},
      {"both empty", "", ""},
      {"a file in the way", (dir / "blocker").string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto end =
        crash_in_child(dir.path(), c.local_app_data, c.home, [&] { fatal("no folder", where); });
    EXPECT_EQ(end.signal, SIGABRT);
    EXPECT_EQ(end.stderr_text, "pelmor panic: " + description(where, "no folder"));
    // Nothing was written anywhere, not even relative to the working folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(util::read_file(dir / "blocker"), "x");
  }
}

}  // namespace
}  // namespace pelmor::app
