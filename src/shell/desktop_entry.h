// The desktop entry through which the desktop starts the program, and hands it its `pelmor`
// links. Its text lives in data/com.pelmor.app.desktop.in, shared with the installed entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::shell {

inline constexpr std::string_view desktop_file_name = "com.pelmor.app.desktop";
inline constexpr std::string_view deep_link_mime_type = "x-scheme-handler/pelmor";

// `path` as one argument of a desktop entry's Exec line, as the key file holds it: bare when it
// needs no quoting, else quoted. Nothing when the path holds a control character or a '%' or is
// not UTF-8, which an Exec line cannot carry.
std::optional<std::string> exec_argument(std::string_view path);

// The entry whose Exec line starts `executable` with the link as its argument; nothing when
// exec_argument cannot carry the path.
std::optional<std::string> desktop_entry_text(std::string_view executable);

}  // namespace pelmor::shell
