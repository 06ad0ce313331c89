#include "shell/desktop_entry.h"

#include "shell/desktop_entry_template.h"

namespace pelmor::shell {
namespace {

constexpr std::string_view exec_placeholder = "@PELMOR_EXEC@";

// The path as one quoted argument of an Exec line. The quoting rules of desktop entries escape
// '"', '`', '$' and '\' with a backslash inside the quotes; the key file then doubles every
// backslash once more, and a lone '%' would be read as a field code.
std::optional<std::string> quoted_exec_argument(std::string_view path) {
  std::string quoted = "\"";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
    } else if (c == '\\') {
      quoted += "\\\\\\";
    } else if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::optional<std::string> desktop_entry_text(std::string_view executable) {
  const auto exec = quoted_exec_argument(executable);
  if (!exec) return std::nullopt;
  std::string text(desktop_entry_template);
  text.replace(text.find(exec_placeholder), exec_placeholder.size(), *exec);
  return text;
}

}  // namespace pelmor::shell
