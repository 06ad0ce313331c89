/*
 * UTF-8 helpers built on decode_at, which checks one code point at the front of a view. trim,
 * split_words, is_valid_utf8 and lossy_utf8 step through text with it. decode_last reuses it to
 * read backwards, and invalid_length measures how many bytes one U+FFFD replaces.
 */
#include "util/text.h"

#include <optional>

namespace pelmor::util {
namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// Decodes the code point at the start of `bytes`, or nothing when it is not well-formed UTF-8
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<Decoded> decode_at(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t length;
  char32_t cp;
  // Only the second byte has narrowed bounds. Leads 0xE0 and 0xF0 raise its minimum to refuse
  // overlong forms, 0xED lowers its maximum to refuse surrogates, and 0xF4 lowers it to stop at
  // U+10FFFF. Leads 0xC0, 0xC1 and 0xF5 upward are refused outright.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, length};
}

// Length of the longest prefix of an invalid sequence that could still have begun a valid one,
// so that one U+FFFD stands for it (the usual "maximal subpart" rule).
std::size_t invalid_length(std::string_view bytes) {
  // Needs a non-empty view; lossy_utf8 calls it only after decode_at has failed on one.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t expected;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    expected = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    expected = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    expected = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t i = 1;
  for (; i < expected && i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
  }
  // Counts the lead plus the continuation bytes that fit. "\xE2\x82A" gives 2, so one U+FFFD
  // covers both bytes and 'A' is kept. The result is always at least 1, so lossy_utf8 always
  // advances.
  return i;
}

// Decodes the code point that ends at `bytes.end()`, if the tail is valid UTF-8.
std::optional<Decoded> decode_last(std::string_view bytes) {
  // Tries tails of one to four bytes and takes the first that decodes to exactly its own length,
  // so a tail that is not a whole code point yields nothing.
  for (std::size_t length = 1; length <= 4 && length <= bytes.size(); ++length) {
    const auto start = bytes.substr(bytes.size() - length);
    if (const auto d = decode_at(start); d && d->length == length) return d;
  }
  return std::nullopt;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
  while (const auto d = decode_at(text)) {
    if (!is_unicode_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  // A tail that is not valid UTF-8 stops the trim from the right as well.
  while (const auto d = decode_last(text)) {
    if (!is_unicode_space(d->code_point)) break;
    text.remove_suffix(d->length);
  }
  return text;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const auto d = decode_at(text.substr(i));
    // An invalid byte moves on by one and stays part of the current word.
    const std::size_t step = d ? d->length : 1;
    if (d && is_unicode_space(d->code_point)) {
      if (i > start) words.push_back(text.substr(start, i - start));
      start = i + step;
    }
    i += step;
  }
  // Keeps the last word when the text doesn't end in white space.
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Sizes are compared first, so texts of different lengths are never copied.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto d = decode_at(bytes);
    if (!d) return false;
    bytes.remove_prefix(d->length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (const auto d = decode_at(bytes)) {
      out.append(bytes.substr(0, d->length));
      bytes.remove_prefix(d->length);
    } else {
      // U+FFFD encoded as UTF-8.
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(invalid_length(bytes));
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after '%', so "%4" at the end stays as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Any byte can result, NUL or invalid UTF-8 included, and the output is not scanned again:
        // "%2541" gives "%41".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace pelmor::util
