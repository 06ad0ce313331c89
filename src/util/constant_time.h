// Comparison of secrets.
#pragma once

#include <string_view>

namespace pelmor::util {

// True when both texts are equal. Texts of equal length are compared in full, never stopping at
// the first difference, so the time taken tells a guesser nothing about how many leading bytes
// were right.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace pelmor::util
