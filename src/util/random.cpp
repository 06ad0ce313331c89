/*
 * Draws bytes from getrandom and renders bytes as lower-case hex. random_hex combines the two, so
 * `size` bytes give 2 * size digits.
 */
#include "util/random.h"

#include <cerrno>
#include <sys/random.h>
#include <vector>

#include "util/errno_text.h"

namespace pelmor::util {

std::expected<void, std::string> random_bytes(unsigned char* bytes, std::size_t size) {
  while (size > 0) {
    // getrandom may fill less than was asked or be interrupted, so the loop goes on until `size`
    // reaches 0.
    const ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("system random source"));
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // The high nibble comes first: 0xA7 becomes "a7".
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 0x0F]);
  }
  return hex;
}

std::expected<std::string, std::string> random_hex(std::size_t size) {
  std::vector<unsigned char> buffer(size);
  if (auto filled = random_bytes(buffer.data(), size); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return to_hex(buffer.data(), size);
}

}  // namespace pelmor::util
