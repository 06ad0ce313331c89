/*
 * Builds packaged page URLs by prefixing a name, and recognises them by that same prefix.
 */
#include "shell/shell.h"

namespace pelmor::shell {
namespace {
constexpr std::string_view packaged_prefix = "pelmor-app://app/";
}

std::string packaged_page_url(std::string_view name) {
  return std::string(packaged_prefix) + std::string(name);
}

bool is_packaged_page(std::string_view url) { return url.starts_with(packaged_prefix); }

}  // namespace pelmor::shell
