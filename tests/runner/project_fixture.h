// A sealed home for tests of the project operations: a temporary HOME whose git identity is
// someone else's, a project folder, and a `git` on PATH that logs every command line it is
// given before it hands over to the real git.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include "support/env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::test {

struct ShellResult {
  std::string output;
  int status = -1;
};

// Runs `command` with `sh` in `folder`, both output streams together.
inline ShellResult run_in(const std::filesystem::path& folder, const std::string& command) {
  ShellResult result;
  const std::string line = "cd '" + folder.string() + "' && { " + command + "; } 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    result.output.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string real_git() {
  std::string path = run_in("/", "command -v git").output;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

inline constexpr const char* user_gitconfig =
    "[user]\n\tname = Someone Else\n\temail = else@example.com\n"
    "[init]\n\tdefaultBranch = main\n";

inline std::string system_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/bin:/bin";
}

class ProjectFixture : public ::testing::Test {
 protected:
  ProjectFixture()
      : home_env_("HOME", home.path().string()),
        path_env_("PATH", (tools / "bin").string() + ":" + system_path()) {
    EXPECT_TRUE(util::write_file_whole(home / ".gitconfig", user_gitconfig));
    const std::string git = real_git();
    EXPECT_FALSE(git.empty()) << "git is not installed";
    EXPECT_TRUE(util::write_file_whole(
        tools / "bin" / "git",
        "#!/bin/sh\necho \"$*\" >> '" + git_log_path().string() + "'\nexec '" + git + "' \"$@\"\n",
        0755));
  }

  std::filesystem::path git_log_path() const { return tools / "git.log"; }
  // The command lines git was given since the last call, one per line.
  std::string take_git_log() {
    const auto text = util::read_file(git_log_path()).value_or("");
    std::filesystem::remove(git_log_path());
    return text;
  }
  // Runs setup commands in the project without counting them in the log.
  ShellResult setup(const std::string& command) {
    const auto result = run_in(project.path(), command);
    take_git_log();
    return result;
  }
  // A repository with one commit of someone else's.
  void make_repository_with_a_commit() {
    ASSERT_EQ(setup("git init -q && echo one > a.txt && git add -A && git commit -qm first").status,
              0);
  }

  TempDir home;
  TempDir tools;
  TempDir project;

 private:
  ScopedEnv home_env_;
  ScopedEnv path_env_;
};

}  // namespace pelmor::test
