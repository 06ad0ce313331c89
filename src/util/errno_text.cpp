/*
 * Formats a failed call's errno as text, reading errno before building the string can change it.
 */
#include "util/errno_text.h"

#include <cerrno>
#include <cstring>

namespace pelmor::util {

std::string errno_text(std::string_view what) {
  const int error = errno;
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace pelmor::util
