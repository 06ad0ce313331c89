#include "app/crash_hook.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "support/temp_dir.h"
#include "util/files.h"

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
    const auto end = crash_in_child(dir.path(), c.local_app_data, c.home,
                                    [&] { fatal("no folder", where); });
    EXPECT_EQ(end.signal, SIGABRT);
    EXPECT_EQ(end.stderr_text, "pelmor panic: " + description(where, "no folder"));
    // Nothing was written anywhere, not even relative to the working folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    EXPECT_EQ(util::read_file(dir / "blocker"), "x");
  }
}

}  // namespace
}  // namespace pelmor::app
