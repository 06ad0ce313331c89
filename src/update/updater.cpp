#include "update/updater.h"

#include <sstream>
#include <sys/stat.h>

#include "update/background_tap.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/streamed_unpack.h"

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

// `digest`, when given, is the one taken of the package while it downloaded; otherwise `file`
// is read.
std::expected<void, std::string> check_package(const UpdaterConfig& config,
                                               const Release& release, const fs::path& file,
                                               FileDigest* digest) {
  const auto key = parse_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  const auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());
  const auto hashed = digest ? digest->finish() : std::nullopt;
  const auto comment =
      hashed ? verify_digest(*key, *signature, *hashed) : verify_file(*key, *signature, file);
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

// The package unpacking as it downloads. Only for a pre-hashed signature, whose digest can be
// taken as the bytes pass, and an install folder this user can update.
struct Streaming {
  std::unique_ptr<Staging> staging;
  FileDigest digest;
  std::optional<StreamedUnpack> unpack;
  // Last, so that it has stopped before the rest goes.
  std::optional<BackgroundTap> work;
};

std::unique_ptr<Streaming> start_streaming(const UpdaterConfig& config, const Release& release) {
  const auto signature = parse_signature(release.signature);
  if (!signature || !signature->prehashed) return nullptr;
  const auto folder = locate_install(config.executable, config.current_version);
  if (!folder) return nullptr;
  auto streaming = std::make_unique<Streaming>();
  streaming->staging = Staging::create(*folder);
  if (!streaming->staging) return nullptr;
  streaming->unpack.emplace(streaming->staging->path(), version_folder(release.version));
  streaming->work.emplace([state = streaming.get()](std::string_view bytes) {
    state->digest.update(bytes);
    return state->unpack->feed(bytes);
  });
  return streaming;
}

// Downloads the package into `streaming`: true when its version is unpacked and the package
// trusted, false when the package turned out not to unpack that way, or why it failed.
std::expected<bool, std::string> stream_package(const UpdaterConfig& config,
                                                const Release& release, Streaming& streaming,
                                                const Progress& progress) {
  const auto fetched = fetch_streamed(release.url, max_package_bytes, progress,
                                      [&streaming](std::string_view bytes) {
                                        return streaming.work->take(bytes);
                                      });
  // The unpacking stopped the download, not the service: the package is of another shape.
  if (!streaming.work->finish()) return false;
  if (!fetched) return std::unexpected(fetched.error());
  if (auto checked = check_package(config, release, {}, &streaming.digest); !checked) {
    return std::unexpected(checked.error());
  }
  // Only now that the whole package is trusted does what was unpacked from it count.
  return streaming.unpack->finish();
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
  if (auto streaming = start_streaming(config_, release)) {
    const auto streamed = stream_package(config_, release, *streaming, progress);
    if (!streamed) return std::unexpected(streamed.error());
    if (*streamed) {
      return std::make_shared<const DownloadedPackage>(
          DownloadedPackage{release, fs::path(), std::move(streaming->staging)});
    }
    // Not a package that unpacks as it arrives: it is downloaded again, whole, into a file.
  }
  if (auto fetched = fetch_to_file(release.url, file, max_package_bytes, progress); !fetched) {
    return std::unexpected(fetched.error());
  }
  if (auto checked = check_package(config_, release, file, nullptr); !checked) {
    fs::remove(file, ec);
    return std::unexpected(checked.error());
  }
  return std::make_shared<const DownloadedPackage>(DownloadedPackage{release, file, nullptr});
}

std::expected<fs::path, std::string> Updater::install(const DownloadedPackage& package) const {
  const auto folder = locate_install(config_.executable, config_.current_version);
  if (!folder) return std::unexpected(folder.error());
  // The package is not checked again: it waited in a folder only this user can write, and
  // whoever can write there can as well write the install folder itself.
  if (auto installed = install_package(*folder, package.file, package.release.version,
                                       package.unpacked.get());
      !installed) {
    return std::unexpected(installed.error());
  }
  return launcher_path(*folder);
}

}  // namespace pelmor::update
