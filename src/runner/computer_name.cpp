#include "runner/computer_name.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "util/text.h"
#include "util/unique_fd.h"

extern char** environ;

namespace pelmor::runner {
namespace {

constexpr std::size_t max_characters = 80;

std::optional<std::string> from_environment() {
  // HOSTNAME stands in only for a COMPUTERNAME that is missing (or not text), not blank.
  const char* value = std::getenv("COMPUTERNAME");
  if (!value || !util::is_valid_utf8(value)) value = std::getenv("HOSTNAME");
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  const auto name = util::trim(value);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Runs `hostname` with its standard output on a pipe and collects what it prints.
std::optional<std::string> from_hostname_program() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  util::UniqueFd read_end(fds[0]);
  util::UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  // dup2 clears close-on-exec on the copy, so only the child's standard output stays open.
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  char program[] = "hostname";
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  write_end.reset();

  std::string output;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto text = util::lossy_utf8(output);
  const auto name = util::trim(text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The first `count` characters of valid UTF-8 text.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string computer_name() {
  auto name = from_environment();
  if (!name) name = from_hostname_program();
  return first_characters(name.value_or("Desktop"), max_characters);
}

}  // namespace pelmor::runner
