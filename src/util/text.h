// Text helpers shared by several subsystems: Unicode white space, ASCII case folding and
// the lossy UTF-8 decoding used wherever bytes from outside become text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmor::util {

// The Unicode White_Space property: the set that trimming and word splitting use everywhere.
bool is_unicode_space(char32_t c);

// Removes Unicode white space at both ends. Bytes that are not valid UTF-8 stop the trim.
std::string_view trim(std::string_view text);

// Splits at every Unicode white-space character and drops empty pieces.
std::vector<std::string_view> split_words(std::string_view text);

// Lower-cases A to Z only; every other byte stays as it is.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes %XX escapes (either case); a "%" without two hex digits stays literal.
std::string percent_decode(std::string_view text);

}  // namespace pelmor::util
