/*
 * Checks where app_data_folder puts the app's data. An absolute XDG_DATA_HOME is used directly. A
 * relative or unset one falls back to HOME/.local/share. With neither variable set there is no
 * folder.
 */
#include "service/data_folder.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace pelmor::service {
namespace {

TEST(AppDataFolder, FollowsXdgDataHomeWhenAbsolute) {
  struct Case {
    std::optional<std::string> xdg, home, expected;
  };
  const Case cases[] = {
      {"/x/data", "/home/u", "/x/data/com.pelmor.app"},
      {"relative", "/home/u", "/home/u/.local/share/com.pelmor.app"},
      {std::nullopt, "/home/u", "/home/u/.local/share/com.pelmor.app"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    test::ScopedEnv home("HOME", c.home);
    const auto folder = app_data_folder();
    // Each iteration sets both variables through ScopedEnv; the comparison is on the path as a
    // string.
    EXPECT_EQ(folder ? std::optional(folder->string()) : std::nullopt, c.expected);
  }
}

}  // namespace
}  // namespace pelmor::service
