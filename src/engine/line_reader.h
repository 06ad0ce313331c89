// Reading a child's output line by line through an 8 KiB buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace pelmor::engine {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n" and one "\r" directly before it; a last line without "\n"
  // comes unchanged. Nothing at the end of the stream or on a read error.
  std::optional<std::string> next();

 private:
  int fd_;
  char buffer_[8192];
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace pelmor::engine
