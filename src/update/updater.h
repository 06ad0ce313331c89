// The updater component: finds a newer release in the service's manifest, downloads its
// package and checks its minisign signature, and installs it into the install folder.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "update/fetch.h"
#include "update/install_folder.h"
#include "update/manifest.h"

namespace pelmor::update {

struct UpdaterConfig {
  std::string endpoint;         // the release manifest's URL
  std::string public_key;       // the minisign public key releases must be signed with
  std::string current_version;  // the running program's
  std::filesystem::path executable;  // the running program, to find its install folder
  std::filesystem::path downloads;   // where packages wait until they are installed
};

// A downloaded package whose signature has been checked: either its version, unpacked while
// it downloaded, or the package file, for the install to unpack.
struct DownloadedPackage {
  Release release;
  std::filesystem::path file;  // empty when `unpacked` holds the version
  std::unique_ptr<const Staging> unpacked;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  const UpdaterConfig& config() const { return config_; }

  // A release newer than the running version, nothing when there is none, or an error.
  std::expected<std::optional<Release>, std::string> check() const;

  // Downloads the release's package and checks it: signed by the configured key, its trusted
  // comment naming the release's version, and that version newer than the running one.
  // A package that fails is deleted; packages of other versions are left where they are.
  // When the program can update its install folder, the package is unpacked into a private
  // folder there as it arrives, and kept only once the signature holds; a package of another
  // shape is then downloaded again into a file.
  std::expected<std::shared_ptr<const DownloadedPackage>, std::string> download(
      const Release& release, const Progress& progress = {}) const;

  // Installs a downloaded package; returns the program to start, which is now the new version.
  std::expected<std::filesystem::path, std::string> install(const DownloadedPackage& package) const;

 private:
  UpdaterConfig config_;
};

}  // namespace pelmor::update
