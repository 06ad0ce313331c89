#include "update/updater.h"

#include <sstream>
#include <sys/stat.h>

#include "update/install_folder.h"
#include "update/minisign.h"
#include "update/semver.h"

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_manifest_bytes = 1 << 20;
constexpr std::uint64_t max_package_bytes = std::uint64_t{1} << 30;

bool is_newer(std::string_view version, std::string_view than) {
  const auto candidate = parse_version(version);
  const auto running = parse_version(than);
  return candidate && running && compare_versions(*candidate, *running) > 0;
}

bool holds_word(std::string_view text, std::string_view word) {
  std::istringstream words{std::string(text)};
  std::string each;
  while (words >> each) {
    if (each == word) return true;
  }
  return false;
}

std::expected<void, std::string> check_package(const UpdaterConfig& config,
                                               const Release& release, const fs::path& file) {
  const auto key = parse_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  const auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  const auto comment = verify_file(*key, *signature, file);
  if (!comment) return std::unexpected(comment.error());
  // The manifest itself is not signed: the signed comment ties the package to its version,
  // so an old signed package cannot come back under a newer version's name.
  if (!holds_word(*comment, version_word(release.version))) {
    return std::unexpected("The update's signature is for another version than " +
                           release.version + ".");
  }
  if (!holds_word(*comment, platform_word())) {
    return std::unexpected("The update's signature is for another platform than " +
                           std::string(platform_key()) + ".");
  }
  if (!is_newer(release.version, config.current_version)) {
    return std::unexpected("The update " + release.version + " is not newer than version " +
                           config.current_version + ".");
  }
  return {};
}

}  // namespace

std::expected<std::optional<Release>, std::string> Updater::check() const {
  const auto text = fetch_text(config_.endpoint, max_manifest_bytes);
  if (!text) return std::unexpected(text.error());
  auto release = parse_manifest(*text);
  if (!release) return std::unexpected(release.error());
  if (!is_newer(release->version, config_.current_version)) return std::nullopt;
  return std::move(*release);
}

std::expected<std::shared_ptr<const DownloadedPackage>, std::string> Updater::download(
    const Release& release, const Progress& progress) const {
  std::error_code ec;
  fs::create_directories(config_.downloads, ec);
  fs::permissions(config_.downloads, fs::perms::owner_all, ec);
  // The version is a semantic version (checked with the manifest), so it is a plain name.
  const auto file = config_.downloads /
                    ("pelmor-" + release.version + "-" + std::string(platform_key()) + ".zip");
  if (auto fetched = fetch_to_file(release.url, file, max_package_bytes, progress); !fetched) {
    return std::unexpected(fetched.error());
  }
  if (auto checked = check_package(config_, release, file); !checked) {
    fs::remove(file, ec);
    return std::unexpected(checked.error());
  }
  return std::make_shared<const DownloadedPackage>(DownloadedPackage{release, file});
}

std::expected<fs::path, std::string> Updater::install(const DownloadedPackage& package) const {
  const auto folder = locate_install(config_.executable, config_.current_version);
  if (!folder) return std::unexpected(folder.error());
  // The package is not checked again: it waited in a folder only this user can write, and
  // whoever can write there can as well write the install folder itself.
  if (auto installed = install_package(*folder, package.file, package.release.version);
      !installed) {
    return std::unexpected(installed.error());
  }
  return launcher_path(*folder);
}

}  // namespace pelmor::update
