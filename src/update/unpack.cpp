/*
 * Checks and extracts a whole package file with libzip. unpack_package walks the archive entry by
 * entry: it checks each entry's running size total, its name and its Unix mode, creates the
 * entry's folders, and then write_entry streams the bytes into a new file and gives it its final
 * mode. The first entry that fails stops the unpacking with one of two messages, and whatever
 * earlier entries wrote stays in `target`.
 */
#include "update/unpack.h"

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "update/durable_files.h"
#include "util/unique_fd.h"

namespace pelmor::update {
namespace {

// The two messages callers see: either the package's content is at fault, or the local disk is.
constexpr std::string_view broken = "The update package is damaged.";
constexpr std::string_view unwritable = "Couldn't unpack the update.";

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Entry = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

// The Unix mode kept in the entry's external attributes; 0 when the archive has none.
mode_t unix_mode(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0 ||
      system != ZIP_OPSYS_UNIX) {
    return 0;
  }
  // External attributes keep the Unix mode in their top 16 bits, so a regular 0755 file's
  // attributes shift down to S_IFREG | 0755.
  return static_cast<mode_t>(attributes >> 16);
}

std::expected<void, std::string> write_entry(zip_t* zip, zip_uint64_t index,
                                             const std::filesystem::path& file, mode_t mode) {
  Entry entry(zip_fopen_index(zip, index, 0), zip_fclose);
  if (!entry) return std::unexpected(std::string(broken));
  // O_EXCL makes a second entry with the same name fail instead of overwriting the first.
  util::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(std::string(unwritable));
  WrittenFile written(fd.get());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const auto got = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (got < 0) return std::unexpected(std::string(broken));
    if (got == 0) break;
    if (!written.write({buffer.data(), static_cast<std::size_t>(got)})) {
      return std::unexpected(std::string(unwritable));
    }
  }
  written.flush_started();
  // The mode given to open is reduced by the umask, so fchmod sets the exact mode once the bytes
  // are in.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(std::string(unwritable));
  return {};
}

}  // namespace

bool is_safe_entry_name(std::string_view name, std::string_view top) {
  // The name must go on past `top` with a slash, so "top" alone and "topx/a" are refused.
  if (!name.starts_with(top) || name.size() <= top.size() || name[top.size()] != '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  // Walks each slash-separated part. Only the last part may be empty, which lets a folder's
  // "top/a/" pass, while "/etc" (with an empty top) and "top//a" fail.
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto part = name.substr(start, end - start);
    if (part == "." || part == "..") return false;
    if (part.empty() && end != name.size()) return false;  // "a//b"
    start = end + 1;
  }
  return true;
}

std::optional<mode_t> installed_mode(mode_t unix_mode, bool folder) {
  const auto type = unix_mode & S_IFMT;
  // Links could point anywhere; the install folder holds plain files only.
  if (type != 0 && type != (folder ? S_IFDIR : S_IFREG)) return std::nullopt;
  // Type 0, as unix_mode returns without Unix attributes, passes and gives 0644. Folders get a
  // mode too, but unpack_package uses it only for files.
  return (unix_mode & 0111) ? 0755 : 0644;
}

std::expected<void, std::string> unpack_package(const std::filesystem::path& package,
                                                const std::filesystem::path& target,
                                                std::string_view top) {
  int error = 0;
  Archive zip(zip_open(package.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error), zip_discard);
  if (!zip) return std::unexpected(std::string(broken));
  const auto count = zip_get_num_entries(zip.get(), 0);
  // An archive without entries, or one whose count can't be read (-1), is refused as damaged.
  if (count <= 0) return std::unexpected(std::string(broken));

  zip_uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      return std::unexpected(std::string(broken));
    }
    std::string_view name = stat.name;
    // The total counts declared sizes up to and including this entry, and it is checked before
    // anything of the entry is written.
    total += stat.size;
    const bool folder = name.ends_with('/');
    const auto file_mode = installed_mode(unix_mode(zip.get(), i), folder);
    if (total > max_unpacked_bytes || !is_safe_entry_name(name, top) || !file_mode) {
      return std::unexpected(std::string(broken));
    }
    if (folder) name.remove_suffix(1);
    const auto path = target / std::filesystem::path(name);
    std::error_code ec;
    std::filesystem::create_directories(folder ? path : path.parent_path(), ec);
    if (ec) return std::unexpected(std::string(unwritable));
    if (folder) continue;
    if (auto written = write_entry(zip.get(), i, path, *file_mode); !written) return written;
  }
  return {};
}

}  // namespace pelmor::update
