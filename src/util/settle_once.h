// A page's promise settles once: the reply that settles it is wrapped so that it runs at most
// once however often it is called or copied.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace pelmor::util {

// Wraps `settle` so that only the first call reaches it. With `if_dropped`, a reply whose last
// copy goes without having been called settles with that value, so a promise is never left
// pending by a handler that forgot it. Not thread-safe: every copy is called on one thread.
template <typename Result>
std::function<void(Result)> settle_once(std::function<void(Result)> settle,
                                        std::optional<Result> if_dropped = std::nullopt) {
  struct State {
    std::function<void(Result)> settle;
    std::optional<Result> if_dropped;
    bool done = false;
    ~State() {
      if (!done && if_dropped) settle(std::move(*if_dropped));
    }
  };
  auto state = std::make_shared<State>(std::move(settle), std::move(if_dropped));
  return [state](Result result) {
    if (std::exchange(state->done, true)) return;
    state->settle(std::move(result));
  };
}

}  // namespace pelmor::util
