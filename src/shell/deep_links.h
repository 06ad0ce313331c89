// Deep links as the desktop delivers them: the `pelmor` scheme registered with the desktop, the
// links the program was started with, and the links of later launches, which the running
// program receives as an open-URL event.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::shell {

inline constexpr std::string_view deep_link_scheme = "pelmor";

// True for an absolute address of the scheme (its name in any letter case, then ":").
bool is_deep_link(std::string_view text);

class DeepLinks {
 public:
  // Makes the running program the desktop's handler of the scheme.
  using Registrar = std::function<std::expected<void, std::string>()>;

  // `args` are the program's own arguments, the program path first.
  DeepLinks(const std::vector<std::string>& args, Registrar registrar);

  std::expected<void, std::string> register_scheme() { return registrar_(); }
  // The links of the scheme among the arguments the program was started with.
  const std::vector<std::string>& start_urls() const { return start_urls_; }
  // The open-URL event; its payload is a JSON array of URL texts.
  void on_open_urls(std::function<void(const std::string& payload)> handler) {
    handler_ = std::move(handler);
  }
  // A later launch's arguments, the program path first. When exactly one argument follows it
  // and that is a link of the scheme, the open-URL event is raised with it. True when it was.
  bool take_arguments(const std::vector<std::string>& args);

 private:
  Registrar registrar_;
  std::vector<std::string> start_urls_;
  std::function<void(const std::string&)> handler_;
};

}  // namespace pelmor::shell
