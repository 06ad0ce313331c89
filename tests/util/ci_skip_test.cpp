// The tests' own skip: quiet on a developer's machine, a failure under CI=true.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/env.h"
#include "support/skip.h"

namespace pelmor::test {
namespace {

TEST(CiSkip, FailsTheTestOnlyWhenCiIsTrue) {
  {
    ScopedEnv ci("CI", "true");
    EXPECT_FATAL_FAILURE(PELMOR_SKIP("node is not installed"), "node is not installed (CI)");
  }
  for (const auto* value : {"false", "1", ""}) {
    ScopedEnv ci("CI", value);
    EXPECT_FALSE(skips_fail()) << value;
  }
  ScopedEnv ci("CI", std::nullopt);
  EXPECT_FALSE(skips_fail());
}

}  // namespace
}  // namespace pelmor::test
