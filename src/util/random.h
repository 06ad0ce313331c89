// Secrets from the system's random source.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace pelmor::util {

// Fills `bytes` from the system's random source, or says why it cannot. There is no weaker
// fallback: a caller without randomness must do without the secret.
std::expected<void, std::string> random_bytes(unsigned char* bytes, std::size_t size);

// Bytes as lower-case hexadecimal, two digits each.
std::string to_hex(const unsigned char* bytes, std::size_t size);

// `size` random bytes as lower-case hexadecimal.
std::expected<std::string, std::string> random_hex(std::size_t size);

}  // namespace pelmor::util
