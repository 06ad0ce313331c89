// How the scheme is registered on a freedesktop desktop: a desktop entry in the user's
// applications folder names the running program as the handler of `pelmor` links, and the
// user's mimeapps.list makes it the default one. The desktop then starts the program with the
// link as its argument, and a second launch hands the link to the running instance.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace pelmor::shell::gtk {

// Writes the desktop entry that starts `executable` into the user's applications folder and
// makes it the default handler of `pelmor` links in the user's mimeapps.list, keeping every
// other line of that file. A file already as it should be is left untouched.
std::expected<void, std::string> register_scheme_handler(const std::filesystem::path& executable);

}  // namespace pelmor::shell::gtk
