// What a child process inherits: a real child, started the way the program starts commands,
// lists its own open descriptors with their targets.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelmor::test {

// The whole text of a file, read with plain system calls (files under /proc have no size).
inline std::string read_text(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fd);
  return text;
}

// The output of `ls -l /proc/self/fd` run as a child: one line per descriptor it holds, each
// with what the descriptor points to ("socket:[...]", a file's path, ...).
inline std::string child_descriptors() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char ls[] = "/bin/ls", flag[] = "-l", folder[] = "/proc/self/fd";
  char* argv[] = {ls, flag, folder, nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, ls, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) listing.append(buffer, n);
  ::close(out[0]);
  if (spawned != 0) throw std::runtime_error("spawn failed");
  int status = 0;
  ::waitpid(pid, &status, 0);
  return listing;
}

}  // namespace pelmor::test
