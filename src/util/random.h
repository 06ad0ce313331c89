// Secrets from the system's random source.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace pelmor::util {

// `bytes` random bytes as lower-case hexadecimal, or why the system could not give them.
// There is no weaker fallback: a caller without randomness must do without the secret.
std::expected<std::string, std::string> random_hex(std::size_t bytes);

}  // namespace pelmor::util
