// The updater component against a loopback release service, with packages signed by the real
// minisign program and installed into a real install folder.
#include "update/updater.h"

#include <gtest/gtest.h>
#include <random>

#include "support/release_fixture.h"
#include "support/skip.h"
#include "support/temp_dir.h"

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Each test gets fresh folders for keys, the install, downloads and packages, plus a minisign key
// pair and a loopback release service. SetUp skips without minisign and lays out an installed
// 0.0.15 whose program the updater replaces.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_minisign()) PELMOR_SKIP("minisign is not installed");
    key = test::make_signing_key(keys.path());
    test::make_installed(install.path(), "0.0.15", "old");
  }

  // Builds an Updater that reads the service's manifest, trusts `public_key`, runs as 0.0.15,
  // takes its program under the install's current link, and downloads into an updates folder that
  // does not exist yet, so the download's own creation of it can be checked.
  Updater updater(const std::string& public_key) {
    return Updater({service.manifest_url(), public_key, "0.0.15",
                    install.path() / "current" / "bin" / "pelmor", downloads.path() / "updates"});
  }

  // Publishes `version` with a package built for `package_version` and signed with `trusted`.
  void publish(const std::string& version, const std::string& package_version,
               const std::string& trusted, const test::SigningKey& signer) {
    // The package is built for `package_version`, which may differ from the advertised `version`,
    // so a signed comment that disagrees with the manifest can be served.
    const auto zip = packages.path() / ("p-" + package_version + ".zip");
    test::make_release_package(zip, package_version);
    const auto signature = test::sign_file(signer, zip, trusted);
    service.publish(version, test::read_whole(zip), signature, std::string(platform_key()));
  }

  // Publishes `version` packaged by the release script from `program` and the `share` files.
  void publish_from_script(const std::string& version, const std::string& program,
                           const std::vector<test::PackageFile>& share) {
    const auto build = packages.path() / ("build-" + version);
    fs::create_directories(build / "bin");
    test::write_whole(build / "bin" / "pelmor", program);
    // The build copy is owner-only, yet the install test expects 0755 on the program and 0644 on
    // share files, so installed modes do not come from the build folder's modes.
    fs::permissions(build / "bin" / "pelmor", fs::perms::owner_all);
    for (const auto& file : share) {
      fs::create_directories((build / "share" / file.name).parent_path());
      test::write_whole(build / "share" / file.name, file.bytes);
    }
    const auto out = packages.path() / ("out-" + version);
    // The release script packages and signs. Its output is discarded; only its exit status and the
    // zip and .minisig it writes, named by version and platform, are used.
    const auto command = "python3 " + std::string(PELMOR_RELEASE_SCRIPT) + " package --program " +
                         test::quoted(build / "bin" / "pelmor") + " --share " +
                         test::quoted(build / "share") + " --version " + version + " --out " +
                         test::quoted(out) + " --key " + test::quoted(key.secret) + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto zip = out / ("pelmor-" + version + "-" + std::string(platform_key()) + ".zip");
    service.publish(version, test::read_whole(zip),
                    test::read_whole(fs::path(zip).concat(".minisig")), std::string(platform_key()));
  }

  // The names in the install folder that start with a dot: what unpacking left there.
  std::vector<std::string> hidden_entries() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install.path())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".")) names.push_back(name);
    }
    return names;
  }

  // Nothing of a refused release is left: the old version is current and alone.
  void expect_nothing_installed() {
    // The current link still names the old folder, and the install folder holds exactly two
    // entries, the current link and pelmor-0.0.15, so no unpacked, hidden or previous entry was
    // left. A missing updates folder counts as empty because is_empty then sets ec.
    EXPECT_EQ(fs::read_symlink(install.path() / "current").string(), "pelmor-0.0.15");
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(install.path())) {
      static_cast<void>(entry);
      ++entries;
    }
    EXPECT_EQ(entries, 2u);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(downloads.path() / "updates", ec) || ec);
  }

  TempDir keys, install, downloads, packages;
  test::SigningKey key;
  test::ReleaseService service;
};

// Covers the whole path: check finds the newer release, download fetches and verifies it, and
// install returns the new program under current.
TEST_F(UpdaterTest, FindsDownloadsVerifiesAndInstallsANewerRelease) {
  publish("0.0.16", "0.0.16", test::release_comment("0.0.16"), key);
  const auto updater_ = updater(key.public_text());
  const auto found = updater_.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.0.16");

  // The progress callback's last call must report at least one byte, with received equal to total.
  std::uint64_t last_received = 0, last_total = 0;
  const auto package = updater_.download(**found, [&](std::uint64_t received, std::uint64_t total) {
    last_received = received;
    last_total = total;
  });
  ASSERT_TRUE(package) << package.error();
  EXPECT_GT(last_received, 0u);
  EXPECT_EQ(last_received, last_total);
  // Download creates the updates folder readable only by its owner (0700).
  EXPECT_EQ(fs::status(downloads.path() / "updates").permissions() & fs::perms::all,
            fs::perms::owner_all);

  const auto program = updater_.install(**package);
  ASSERT_TRUE(program) << program.error();
  // The result equals the path through the canonical install folder, not through the temporary
  // path as given.
  EXPECT_EQ(*program, fs::canonical(install.path()) / "current" / "bin" / "pelmor");
  EXPECT_EQ(test::read_whole(*program), "#!/bin/sh\necho 0.0.16\n");
}

// check succeeds with an empty result when the published version is the same or older, and fails
// when the manifest is not JSON or cannot be fetched.
TEST_F(UpdaterTest, NoNewerReleaseAndUnreachableManifests) {
  publish("0.0.15", "0.0.15", test::release_comment("0.0.15"), key);
  auto found = updater(key.public_text()).check();
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "the running version is not newer than itself";
  publish("0.0.9", "0.0.9", test::release_comment("0.0.9"), key);
  found = updater(key.public_text()).check();
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found) << "an older version";

  service.put("/desktop/latest.json", "{");
  EXPECT_FALSE(updater(key.public_text()).check());
  // Only check is called, so the program and download paths can be left empty.
  const Updater nowhere({service.url("/nothing.json"), key.public_text(), "0.0.15", "", ""});
  const auto missing = nowhere.check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The update service answered 404.");
}

// Every case publishes a manifest that check accepts, so each refusal comes from download;
// afterwards nothing of 0.0.16 may remain in the install or download folders.
TEST_F(UpdaterTest, RefusesEveryBadPackageWithNothingInstalled) {
  TempDir other_keys;
  const auto other = test::make_signing_key(other_keys.path());
  struct Case {
    const char* what;
    std::function<void()> publish;
  };
  const std::vector<Case> cases = {
      {"another key", [&] { publish("0.0.16", "0.0.16", test::release_comment("0.0.16"), other); }},
      {"a flipped byte in the package",
       [&] {
         publish("0.0.16", "0.0.16", test::release_comment("0.0.16"), key);
         auto bytes = test::read_whole(packages.path() / "p-0.0.16.zip");
         // Flips a bit inside the zip's first header after signing, so the signature still names
         // the unchanged bytes.
         bytes[10] ^= 0x20;
         service.put("/desktop/pelmor-0.0.16.zip", bytes);
       }},
      {"a flipped byte in the signature",
       [&] {
         const auto zip = packages.path() / "p-0.0.16.zip";
         test::make_release_package(zip, "0.0.16");
         auto signature = test::sign_file(key, zip, test::release_comment("0.0.16"));
         const auto line = signature.find('\n') + 1;
         // Offset 30 into the second line falls inside the base64 signature, and the Q/R swap
         // always changes the character.
         signature[line + 30] = signature[line + 30] == 'Q' ? 'R' : 'Q';
         service.publish("0.0.16", test::read_whole(zip), signature, std::string(platform_key()));
       }},
      {"a tampered trusted comment",
       [&] {
         const auto zip = packages.path() / "p-0.0.16.zip";
         test::make_release_package(zip, "0.0.16");
         // Signed for 0.0.17, then the text is edited to read 0.0.16 (both fourteen characters
         // long), so the comment matches the manifest but no longer matches its global signature.
         auto signature = test::sign_file(key, zip, test::release_comment("0.0.17"));
         const auto at = signature.find("version:0.0.17");
         signature.replace(at, 14, "version:0.0.16");
         service.publish("0.0.16", test::read_whole(zip), signature, std::string(platform_key()));
       }},
      // The right version, properly signed, but built for another processor.
      {"another platform",
       [&] {
         // The signed comment names a platform other than the one the package is published under.
         publish("0.0.16", "0.0.16", test::release_comment("0.0.16", "linux-riscv64"), key);
       }},
      {"no platform named",
       [&] { publish("0.0.16", "0.0.16", "pelmor version:0.0.16", key); }},
      // An older release, properly signed for its own version, offered as a newer one.
      {"an older version", [&] { publish("0.0.16", "0.0.14", test::release_comment("0.0.14"), key); }},
  };
  // Cases run one after another against the same fixture; each publish replaces the release served
  // as 0.0.16, and the install stays at 0.0.15 throughout.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.publish();
    const auto updater_ = updater(key.public_text());
    const auto found = updater_.check();
    ASSERT_TRUE(found && *found) << (found ? "nothing found" : found.error());
    const auto package = updater_.download(**found);
    EXPECT_FALSE(package);
    expect_nothing_installed();
  }
}

// A fixed seed gives the same bytes on every run.
std::string random_bytes(std::size_t size) {
  std::mt19937 random(5);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A package from the release script is unpacked while it downloads: download reports it unpacked
// and leaves exactly one dot-named entry in the install folder. Install then uses it, sets modes
// 0755 and 0644, points previous at the old version and leaves no dot-named entry.
TEST_F(UpdaterTest, UnpacksTheReleaseScriptsPackageAsItDownloads) {
  const std::vector<test::PackageFile> share = {{"ui/index.html", std::string(200000, 'h')},
                                                {"data.bin", random_bytes(3 << 20)}};
  publish_from_script("0.0.16", "#!/bin/sh\necho 0.0.16\n", share);
  const auto updater_ = updater(key.public_text());
  const auto package = updater_.download(**updater_.check());
  ASSERT_TRUE(package) << package.error();
  ASSERT_TRUE((*package)->unpacked) << "the package was not unpacked while it downloaded";
  EXPECT_EQ(hidden_entries().size(), 1u);

  const auto program = updater_.install(**package);
  ASSERT_TRUE(program) << program.error();
  EXPECT_EQ(test::read_whole(*program), "#!/bin/sh\necho 0.0.16\n");
  EXPECT_EQ(fs::status(*program).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  for (const auto& file : share) {
    const auto installed = install.path() / "current" / "share" / "pelmor" / file.name;
    EXPECT_EQ(test::read_whole(installed), file.bytes) << file.name;
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, static_cast<fs::perms>(0644));
  }
  EXPECT_EQ(fs::read_symlink(install.path() / "previous").string(), "pelmor-0.0.15");
  EXPECT_TRUE(hidden_entries().empty());
}

// Packages the updater does not unpack while downloading: the install unpacks the downloaded
// file the ordinary way, which installs a sound one and refuses a damaged one.
TEST_F(UpdaterTest, OtherPackagesAreUnpackedAfterTheDownload) {
  const std::string program = "#!/bin/sh\necho 0.0.16\n";
  const auto zip = packages.path() / "p-0.0.16.zip";
  struct Case {
    const char* what;
    std::function<std::string()> signed_package;  // writes `zip`, returns its signature
    bool installs;
  };
  const std::vector<Case> cases = {
      // Several blocks long: the unpacking says no at the first, and must not be asked again.
      {"data descriptors",
       [&] {
         test::make_piped_zip(zip, "pelmor-0.0.16",
                              {{"bin/pelmor", program, true}, {"data.bin", random_bytes(6 << 20)}});
         return test::sign_file(key, zip, test::release_comment("0.0.16"));
       },
       true},
      {"a signature over the whole file rather than its digest",
       [&] {
         test::make_release_package(zip, "0.0.16");
         return test::sign_file(key, zip, test::release_comment("0.0.16"), true);
       },
       true},
      // Signed as it is: the release script would never write it.
      {"a central directory whose CRC disagrees with the local header",
       [&] {
         test::make_release_package(zip, "0.0.16");
         auto bytes = test::read_whole(zip);
         const auto central = bytes.rfind(std::string("PK\x01\x02", 4));
         // Offset 16 of a central directory header is its CRC-32; the package is signed after this
         // change, so only the unpacking can refuse it.
         bytes[central + 16] ^= 1;
         test::write_whole(zip, bytes);
         return test::sign_file(key, zip, test::release_comment("0.0.16"));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto signature = c.signed_package();
    // The signature covers these exact bytes, so every case downloads and verifies.
    service.publish("0.0.16", test::read_whole(zip), signature, std::string(platform_key()));
    const auto updater_ = updater(key.public_text());
    const auto package = updater_.download(**updater_.check());
    ASSERT_TRUE(package) << package.error();
    // None of these is unpacked during download, and no dot-named folder is left for install to
    // use.
    EXPECT_FALSE((*package)->unpacked);
    EXPECT_TRUE(hidden_entries().empty());
    const auto installed = updater_.install(**package);
    if (!c.installs) {
      ASSERT_FALSE(installed);
      // A damaged package is refused at install, and the old version stays current with nothing
      // half unpacked.
      EXPECT_EQ(installed.error(), "The update package is damaged.");
      EXPECT_EQ(fs::read_symlink(install.path() / "current").string(), "pelmor-0.0.15");
      EXPECT_TRUE(hidden_entries().empty());
      continue;
    }
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(test::read_whole(*installed), program);
    // The ordinary unpacking keeps the program executable.
    EXPECT_EQ(::access(installed->c_str(), X_OK), 0);
    // Back to 0.0.15 for the next case.
    fs::remove(install.path() / "update-pending");
    fs::remove(install.path() / "current");
    fs::remove(install.path() / "previous");
    fs::remove_all(install.path() / "pelmor-0.0.16");
    fs::create_directory_symlink("pelmor-0.0.15", install.path() / "current");
  }
}

// A download that fails leaves nothing, and is not tried again as a package of another shape.
TEST_F(UpdaterTest, AFailedDownloadLeavesNothing) {
  // One MiB of data makes the zip larger than 600000 bytes, so the cut falls inside the package.
  publish_from_script("0.0.16", "#!/bin/sh\n", {{"data.bin", random_bytes(1 << 20)}});
  const std::string path = "/desktop/pelmor-0.0.16.zip";
  struct Case {
    const char* what;
    std::function<void()> break_download;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"cut midway", [&] { service.cut(path, 600000); }, "Couldn't reach the update service."},
      {"missing", [&] { service.remove(path); }, "The update service answered 404."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.break_download();
    // Counting requests before and after shows that download asked for the package exactly once,
    // and not again as a package of another shape.
    const auto before = service.requests_for(path);
    const auto updater_ = updater(key.public_text());
    const auto package = updater_.download(**updater_.check());
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error(), c.error);
    EXPECT_EQ(service.requests_for(path), before + 1);
    expect_nothing_installed();
  }
}

// The program path has no install folder's current link above it. check and download still
// succeed, but install refuses with its message and leaves the program file as it was.
TEST_F(UpdaterTest, ACopyOutsideAnInstallFolderIsNotReplaced) {
  publish("0.0.16", "0.0.16", test::release_comment("0.0.16"), key);
  TempDir build;
  fs::create_directories(build.path() / "bin");
  test::write_whole(build.path() / "bin" / "pelmor", "x");
  const Updater elsewhere({service.manifest_url(), key.public_text(), "0.0.15",
                           build.path() / "bin" / "pelmor", downloads.path() / "updates"});
  const auto package = elsewhere.download(**elsewhere.check());
  ASSERT_TRUE(package) << package.error();
  const auto installed = elsewhere.install(**package);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "This copy of Pelmor isn't installed in a folder it can update; update it the way "
            "it was installed.");
  EXPECT_EQ(test::read_whole(build.path() / "bin" / "pelmor"), "x");
}

}  // namespace
}  // namespace pelmor::update
