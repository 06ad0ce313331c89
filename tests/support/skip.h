// Skipping a test whose tool is missing: quiet on a developer's machine, a failure on CI, where
// every check must run and a skipped one would pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace pelmor::test {

// CI sets CI=true.
inline bool skips_fail() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace pelmor::test

// Ends the current test as skipped, or as failed under CI=true.
#define PELMOR_SKIP(reason)                                          \
  do {                                                               \
    if (::pelmor::test::skips_fail()) FAIL() << (reason) << " (CI)"; \
    GTEST_SKIP() << (reason);                                        \
  } while (false)
