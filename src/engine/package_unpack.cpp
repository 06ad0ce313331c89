#include "engine/package_unpack.h"

#include <openssl/sha.h>
#include <zip.h>

#include <memory>
#include <vector>

#include "engine/install.h"
#include "util/files.h"
#include "util/text.h"

namespace pelmor::engine {
namespace {

constexpr std::string_view unreadable = "Couldn't read the engineer download. Try again.";
constexpr std::string_view bad_package = "The engineer download didn't check out. Try again.";

using Archive = std::unique_ptr<zip_t, decltype(&zip_discard)>;
using Entry = std::unique_ptr<zip_file_t, decltype(&zip_fclose)>;

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// True when `path` names something strictly below `folder`, judged on the names alone: the
// archive is unpacked into a folder that holds no links, so the names decide where a file lands.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto normal = path.lexically_normal();
  const auto base = folder.lexically_normal();
  auto [base_end, path_at] = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
  if (base_end != base.end() && !base_end->empty()) return false;
  for (; path_at != normal.end(); ++path_at) {
    if (!path_at->empty()) return true;
  }
  return false;
}

std::optional<std::string> read_entry(zip_t* archive, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0) return std::nullopt;
  const Entry entry(zip_fopen_index(archive, index, 0), zip_fclose);
  if (!entry) return std::nullopt;
  std::string content;
  if (stat.valid & ZIP_STAT_SIZE) content.reserve(std::min<zip_uint64_t>(stat.size, 1ull << 30));
  char buffer[64 * 1024];
  // libzip checks the entry's CRC when the end is reached and reports a mismatch as an error.
  for (zip_int64_t n; (n = zip_fread(entry.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

enum class Landing { skipped, agent, elsewhere };

// Where the entry's name puts it: nowhere (skipped), on the agent program's own place, or
// somewhere else inside the version folder.
Landing landing_of(std::string_view name, const std::filesystem::path& version_folder) {
  if (name.find("..") != std::string_view::npos) return Landing::skipped;
  const auto target = version_folder / name;
  if (!lies_inside(target, version_folder)) return Landing::skipped;
  return target.lexically_normal() == (version_folder / agent_program).lexically_normal()
             ? Landing::agent
             : Landing::elsewhere;
}

std::expected<void, std::string> unpack_entry(zip_t* archive, zip_uint64_t index,
                                              const std::filesystem::path& version_folder,
                                              mode_t mode) {
  const std::string_view name(zip_get_name(archive, index, ZIP_FL_ENC_RAW));
  const auto target = version_folder / name;
  std::error_code error;
  if (name.ends_with('/') || name.ends_with('\\')) {
    std::filesystem::create_directories(target, error);
    if (error) return fail(setup_failed);
    return {};
  }
  const auto content = read_entry(archive, index);
  if (!content) return fail(bad_package);
  // Written whole with fixed permissions: the archive's own mode bits (set-user-id, world
  // writable) and link entries never reach the disk.
  if (!util::write_file_whole(target, *content, mode)) return fail(setup_failed);
  return {};
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 0xf]);
  }
  return hex;
}

std::expected<void, std::string> verify_and_unpack(const std::filesystem::path& package,
                                                   std::string_view expected_sha256,
                                                   const std::filesystem::path& version_folder) {
  const auto bytes = util::read_file(package);
  if (!bytes) return fail(unreadable);
  if (!util::iequals_ascii(sha256_hex(*bytes), util::trim(expected_sha256))) {
    std::error_code ignored;
    std::filesystem::remove(package, ignored);
    return fail(bad_package);
  }

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  zip_error_fini(&error);
  if (!source) return fail(bad_package);
  zip_error_init(&error);
  Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error), zip_discard);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(source);
    return fail(bad_package);
  }

  std::error_code folder_error;
  std::filesystem::create_directories(version_folder, folder_error);
  if (folder_error) return fail(setup_failed);
  // A version counts as installed as soon as its agent program is there. Entries landing on
  // the agent's place therefore come last and runnable at once, so that an unpacking that
  // fails or dies halfway never leaves a version taken as installed that cannot start.
  std::vector<zip_uint64_t> agent_entries;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* name = zip_get_name(archive.get(), i, ZIP_FL_ENC_RAW);
    if (!name) return fail(bad_package);
    const Landing landing = landing_of(name, version_folder);
    if (landing == Landing::agent) agent_entries.push_back(i);
    if (landing != Landing::elsewhere) continue;
    if (auto done = unpack_entry(archive.get(), i, version_folder, 0644); !done) return done;
  }
  for (const zip_uint64_t i : agent_entries) {
    if (auto done = unpack_entry(archive.get(), i, version_folder, 0755); !done) {
      return done;
    }
  }
  return {};
}

}  // namespace pelmor::engine
