// Runs a tap on a thread of its own, so that the work on the bytes that have arrived (hashing,
// unpacking) overlaps the download of the next ones.
#pragma once

#include <memory>
#include <string_view>

#include "update/fetch.h"

namespace pelmor::update {

class BackgroundTap {
 public:
  // `work` sees every piece, in order, on the tap's thread (without a thread, inline) until it
  // returns false.
  explicit BackgroundTap(Tap work);
  // Waits for the work as finish() does.
  ~BackgroundTap();
  BackgroundTap(const BackgroundTap&) = delete;
  BackgroundTap& operator=(const BackgroundTap&) = delete;

  // Hands over a copy of `bytes`; waits while much is still queued, so memory stays bounded.
  // False once `work` has said no.
  bool take(std::string_view bytes);

  // Waits until `work` has seen every piece taken and will not be called again; false when it
  // has said no.
  bool finish();

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  Tap work_;
  bool refused_ = false;
};

}  // namespace pelmor::update
