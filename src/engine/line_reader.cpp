/*
 * Hands out lines from an 8 KiB buffer that read refills; start_ and end_ bound the unread bytes,
 * and a line spanning several refills is gathered in a local string. Once read returns 0 or fails,
 * ended_ makes every later call return nothing.
 */
#include "engine/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelmor::engine {

std::optional<std::string> LineReader::next() {
  std::string line;
  bool partial = false;
  while (true) {
    if (start_ < end_) {
      const char* from = buffer_ + start_;
      const auto* newline = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
      if (newline) {
        line.append(from, static_cast<std::size_t>(newline - from));
        start_ += static_cast<std::size_t>(newline - from) + 1;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      line.append(from, end_ - start_);
      partial = true;
      start_ = end_;
    }
    if (ended_) return std::nullopt;
    const ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
    // A read cut short by a signal is retried instead of ending the stream.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      // A read error loses the unfinished line; the end of the stream delivers it.
      if (n == 0 && partial) return line;
      return std::nullopt;
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace pelmor::engine
