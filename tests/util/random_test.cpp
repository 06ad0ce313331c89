/*
 * Checks random_hex: asking for 32 gives 64 lower-case hex characters, two digits per unit asked,
 * and two calls differ.
 */
#include "util/random.h"

#include <gtest/gtest.h>

namespace pelmor::util {
namespace {

TEST(RandomHex, GivesLowerCaseHexOfTheAskedLengthAndNeverRepeats) {
  const auto a = random_hex(32), b = random_hex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace pelmor::util
