/*
 * Checks that computer_name() takes the first non-blank value from COMPUTERNAME, then HOSTNAME,
 * then the output of a `hostname` program found on PATH, and otherwise falls back to "Desktop".
 * The chosen value is trimmed, invalid UTF-8 is replaced, and the value is cut to 80 characters.
 * Each case sets both variables and the fake program through scoped objects, so every case starts
 * from its own environment.
 */
#include "runner/computer_name.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace pelmor::runner {
namespace {

using test::ScopedEnv;

// A `hostname` program on PATH that prints what the case says and exits as it says.
struct FakeHostname {
  // Declared before `path` so the folder exists before PATH points at it, and so PATH is restored
  // before the folder is removed.
  test::TempDir dir;
  // Optional so PATH can be replaced only after the script is written, in the constructor body.
  std::optional<ScopedEnv> path;
  explicit FakeHostname(std::optional<std::string> script) {
    if (script) {
      // Mode 0755 lets the shell start the script through PATH; the shebang makes `sh` run the
      // case's line.
      EXPECT_TRUE(util::write_file_whole(dir / "hostname", "#!/bin/sh\n" + *script + "\n", 0755));
    }
    // Only the fake's folder: without a script there is no `hostname` at all.
    path.emplace("PATH", dir.path().string());
  }
};

struct Case {
  const char* name;
  // None means the variable is unset for the case.
  std::optional<std::string> computername;
  std::optional<std::string> hostname_env;
  std::optional<std::string> program;  // the fake hostname's script; none: missing
  std::string expected;
};

TEST(ComputerName, FallsThroughItsSourcesAndNeverIsEmpty) {
  const std::string hundred(100, 'h');
  const std::string accents80 = [] {
    std::string s;
    // Holds 85 characters, which is 170 bytes. The 80-character cut therefore keeps 160 bytes, and
    // a byte-based cut would split a character.
    for (int i = 0; i < 85; ++i) s += "\u00e9";  // two bytes each
    return s;
  }();
  const Case cases[] = {
      {"COMPUTERNAME wins, trimmed", "  Work PC \t", "other", "echo prog", "Work PC"},
      {"HOSTNAME when COMPUTERNAME is unset", std::nullopt, " box ", "echo prog", "box"},
      {"blank COMPUTERNAME skips HOSTNAME", "   ", "box", "echo ' from-program '",
       "from-program"},
      {"blank COMPUTERNAME, no program: Desktop", "   ", "box", std::nullopt, "Desktop"},
      {"program that fails: Desktop", std::nullopt, std::nullopt, "echo x; exit 3", "Desktop"},
      {"program that prints blanks: Desktop", std::nullopt, std::nullopt, "echo '  '",
       "Desktop"},
      {"invalid UTF-8 from the program is replaced", std::nullopt, std::nullopt,
       "printf 'a\\377b\\n'", "a\uFFFDb"},
      {"cut to 80 characters", std::nullopt, std::nullopt, "echo " + hundred,
       hundred.substr(0, 80)},
      {"characters, not bytes", accents80, std::nullopt, std::nullopt,
       accents80.substr(0, 160)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv computername("COMPUTERNAME", c.computername);
    ScopedEnv hostname("HOSTNAME", c.hostname_env);
    // All three scoped objects end with the loop body, so one case's environment never leaks into
    // the next.
    FakeHostname program(c.program);
    EXPECT_EQ(computer_name(), c.expected);
  }
}

}  // namespace
}  // namespace pelmor::runner
