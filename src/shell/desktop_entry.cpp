#include "shell/desktop_entry.h"

#include "shell/desktop_entry_template.h"
#include "util/text.h"

namespace pelmor::shell {
namespace {

constexpr std::string_view exec_placeholder = "@PELMOR_EXEC@";

// Characters that the Exec line's rules allow only inside a quoted argument.
constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";

}  // namespace

// A plain path stays bare, as simple launchers (the generic xdg-open among them) read the first
// word of the line as the program. Otherwise it is quoted: inside the quotes '"', '`', '$' and
// '\' take a backslash, and the key file then doubles every backslash once more.
std::optional<std::string> exec_argument(std::string_view path) {
  // The desktop reads the entry as text; one that is not would never be loaded, and the links
  // would go nowhere while the registration looked done.
  if (!util::is_valid_utf8(path)) return std::nullopt;
  // The same for a '%': written as "%%", GIO looks for the program under the doubled name
  // before it undoes the doubling, finds none and ignores the entry; written bare, it is a
  // field code.
  if (path.find('%') != std::string_view::npos) return std::nullopt;
  const bool quote = path.find_first_of(reserved) != std::string_view::npos;
  std::string argument = quote ? "\"" : "";
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '"' || c == '`' || c == '$') {
      argument += "\\\\";
    } else if (c == '\\') {
      argument += "\\\\\\";
    }
    argument += c;
  }
  if (quote) argument += '"';
  return argument;
}

std::optional<std::string> desktop_entry_text(std::string_view executable) {
  const auto exec = exec_argument(executable);
  if (!exec) return std::nullopt;
  std::string text(desktop_entry_template);
  text.replace(text.find(exec_placeholder), exec_placeholder.size(), *exec);
  return text;
}

}  // namespace pelmor::shell
