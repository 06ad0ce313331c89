// The release manifest the service publishes at "/desktop/latest.json" (its format is in the
// README): the newest version, its notes and date, and per platform a package and its
// minisign signature.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace pelmor::update {

// The manifest's key for the platform this program was built for, e.g. "linux-x86_64".
std::string_view platform_key();

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package, http or https
  std::string signature;  // the text of its .minisig file
};

// The release for `platform` in the manifest text, or a sentence saying what is wrong.
std::expected<Release, std::string> parse_manifest(std::string_view text,
                                                   std::string_view platform = platform_key());

// The word a package's trusted comment must hold, so that a package signed for one version
// cannot be offered as another.
std::string version_word(std::string_view version);

// The word that ties a package to the platform it was built for: a signed package of the
// right version for another processor would install a program that cannot start.
std::string platform_word(std::string_view platform = platform_key());

}  // namespace pelmor::update
