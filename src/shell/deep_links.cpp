/*
 * Recognises `pelmor` links with a case-insensitive check of the scheme and routes them. Links
 * among the start arguments are kept for start_urls, and a later launch's lone link is wrapped in
 * a one-element JSON array for the open-URL handler.
 */
#include "shell/deep_links.h"

#include <nlohmann/json.hpp>

namespace pelmor::shell {

bool is_deep_link(std::string_view text) {
  // Checking the size first keeps the ':' lookup in range, so "pelmor" alone is false.
  if (text.size() <= deep_link_scheme.size() || text[deep_link_scheme.size()] != ':') return false;
  for (std::size_t i = 0; i < deep_link_scheme.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
    if (lower != deep_link_scheme[i]) return false;
  }
  return true;
}

DeepLinks::DeepLinks(const std::vector<std::string>& args, Registrar registrar)
    : registrar_(std::move(registrar)) {
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (is_deep_link(args[i])) start_urls_.push_back(args[i]);
  }
}

bool DeepLinks::take_arguments(const std::vector<std::string>& args) {
  if (args.size() != 2 || !is_deep_link(args[1])) return false;
  std::string payload;
  try {
    payload = nlohmann::json::array({args[1]}).dump();
  } catch (const nlohmann::json::type_error&) {
    // Arguments are bytes; a link that is not valid text cannot travel as JSON and is dropped.
    return false;
  }
  // With no handler set, the link still counts as taken and is dropped.
  if (handler_) handler_(payload);
  return true;
}

}  // namespace pelmor::shell
