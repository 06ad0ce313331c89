// Unpacking a package as its bytes arrive, on real zip files: whatever the pieces, a package in
// the release script's shape comes out as the ordinary unpacking gives it, and a package whose
// entries are not exactly what its central directory lists is not taken.
#include "update/streamed_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "support/release_fixture.h"
#include "support/temp_dir.h"
#include "update/unpack.h"

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::uint32_t read_number(const std::string& bytes, std::size_t at, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

void write32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Where the central directory starts, from the end record of a zip without a comment.
std::size_t central_start(const std::string& zip) {
  return read_number(zip, zip.size() - 22 + 16, 4);
}

std::string random_bytes(std::size_t size) {
  std::mt19937 random(3);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// A program, a text that deflates, data that is stored as it is, and an empty file.
const std::vector<test::PackageFile> files = {
    {"bin/pelmor", "#!/bin/sh\necho 0.0.16\n", true},
    {"share/pelmor/ui/index.html", std::string(300000, 'x') + "<div id=\"root\"></div>"},
    {"share/pelmor/data.bin", random_bytes(700000)},
    {"share/pelmor/empty", ""},
};

class StreamedUnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::make_zip(packages / "p.zip", "pelmor-0.0.16", files);
    zip = test::read_whole(packages / "p.zip");
  }

  // Feeds `bytes` in pieces of `piece` bytes into a fresh folder; true when finish() is.
  bool stream(const std::string& bytes, std::size_t piece, const fs::path& into) {
    fs::create_directories(into);
    StreamedUnpack unpack(into, "pelmor-0.0.16");
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      unpack.feed(std::string_view(bytes).substr(at, piece));
    }
    return unpack.finish();
  }

  TempDir packages, out;
  std::string zip;
};

TEST_F(StreamedUnpackTest, AnyPiecesGiveWhatTheOrdinaryUnpackingGives) {
  fs::create_directories(out / "ordinary");
  ASSERT_TRUE(unpack_package(packages / "p.zip", out / "ordinary", "pelmor-0.0.16"));
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{29}, std::size_t{65536}, zip.size()}) {
    SCOPED_TRACE(piece);
    const auto into = out / ("streamed-" + std::to_string(piece));
    ASSERT_TRUE(stream(zip, piece, into));
    for (const auto& file : files) {
      const auto relative = fs::path("pelmor-0.0.16") / file.name;
      EXPECT_EQ(test::read_whole(into / relative), file.bytes) << file.name;
      EXPECT_EQ(fs::status(into / relative).permissions(),
                fs::status(out / "ordinary" / relative).permissions())
          << file.name;
    }
  }
  EXPECT_EQ(fs::status(out / "streamed-1" / "pelmor-0.0.16" / "bin" / "pelmor").permissions() &
                fs::perms::all,
            static_cast<fs::perms>(0755));
}

TEST_F(StreamedUnpackTest, AnythingTheCentralDirectoryDoesNotListExactlyIsNotTaken) {
  const auto central = central_start(zip);
  struct Case {
    const char* what;
    std::function<std::string()> bytes;
  };
  const std::vector<Case> cases = {
      {"cut before its end", [&] { return zip.substr(0, zip.size() / 2); }},
      {"cut inside the central directory", [&] { return zip.substr(0, zip.size() - 30); }},
      {"another CRC in the central directory",
       [&] {
         auto bytes = zip;
         bytes[central + 16] ^= 1;
         return bytes;
       }},
      {"a local name other than the central one",
       [&] {
         auto bytes = zip;
         bytes[30 + 20] ^= 1;  // in "pelmor-0.0.16/bin/pelmor"
         return bytes;
       }},
      {"a flipped byte in stored data, so its CRC is wrong",
       [&] {
         auto bytes = zip;
         const auto data = bytes.find(files[2].bytes.substr(0, 64));
         EXPECT_NE(data, std::string::npos) << "the data was not stored";
         if (data != std::string::npos) bytes[data + 1000] ^= 1;
         return bytes;
       }},
      // An entry written out while streaming that the central directory leaves out: the first
      // record alone is listed, with the end record's counts and size to match.
      {"an entry the central directory leaves out",
       [&] {
         const auto first_record = 46 + read_number(zip, central + 28, 2) +
                                   read_number(zip, central + 30, 2) +
                                   read_number(zip, central + 32, 2);
         std::string bytes = zip.substr(0, central + first_record);
         std::string end = zip.substr(zip.size() - 22);
         end[8] = end[10] = 1;
         end[9] = end[11] = 0;
         write32(end, 12, static_cast<std::uint32_t>(first_record));
         return bytes + end;
       }},
      {"not a zip", [] { return std::string(5000, 'z'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(stream(c.bytes(), 4096, out / c.what));
  }
}

// Written out before its signature is checked, a hostile package reaches nothing outside the
// folder it is unpacked into, and what no install may hold is not taken.
TEST_F(StreamedUnpackTest, AHostilePackageStaysInItsFolderAndIsNotTaken) {
  struct Case {
    const char* what;
    std::vector<test::PackageFile> files;
    bool link = false;  // the first entry's mode makes it a symbolic link
  };
  const std::vector<Case> cases = {
      {"a name climbing out", {{"../../escape", "x"}}},
      {"backslashes", {{"..\\..\\escape", "x"}}},
      {"a file, then a folder of the same name", {{"bin", "x"}, {"bin/pelmor", "y", true}}},
      {"a link", {{"bin/pelmor", "../../escape", true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto zip_path = packages / (std::string(c.what) + ".zip");
    test::make_zip(zip_path, "pelmor-0.0.16", c.files);
    if (c.link) {
      int error = 0;
      zip_t* archive = zip_open(zip_path.c_str(), 0, &error);
      ASSERT_NE(archive, nullptr);
      zip_file_set_external_attributes(archive, 0, 0, ZIP_OPSYS_UNIX, 0120777u << 16);
      ASSERT_EQ(zip_close(archive), 0);
    }
    const auto box = out / c.what;
    EXPECT_FALSE(stream(test::read_whole(zip_path), 4096, box / "into"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(box)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"into"});
  }
}

// A local header of an empty stored entry named `name`.
std::string empty_entry(const std::string& name) {
  std::string header(30, '\0');
  write32(header, 0, 0x04034b50);
  header[4] = 20;  // version needed
  header[26] = static_cast<char>(name.size() & 0xff);
  header[27] = static_cast<char>(name.size() >> 8);
  return header + name;
}

// Before its signature is checked, a package can only be written out as far as a central
// directory the unpacking would accept could list it: no more entries than the end record can
// count, and no more names than such a directory could hold.
TEST_F(StreamedUnpackTest, EntriesNoCentralDirectoryCouldListStopTheUnpacking) {
  std::string deep = "pelmor-0.0.16/";
  for (int i = 0; i < 19; ++i) deep += std::string(200, 'a') + "/";
  struct Case {
    const char* what;
    std::string name;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"more entries than the end record can count", "pelmor-0.0.16/", 65536},
      {"more name bytes than the largest central directory taken", deep, 4400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(out / c.what);
    StreamedUnpack unpack(out / c.what, "pelmor-0.0.16");
    const auto entry = empty_entry(c.name);
    std::string bytes;
    for (std::size_t i = 0; i < c.count; ++i) bytes += entry;
    EXPECT_FALSE(unpack.feed(bytes));
  }
}

TEST_F(StreamedUnpackTest, APackageWithDataDescriptorsIsLeftToTheOrdinaryUnpacking) {
  test::make_piped_zip(packages / "piped.zip", "pelmor-0.0.16", files);
  const auto bytes = test::read_whole(packages / "piped.zip");
  ASSERT_NE(bytes[6] & 0x08, 0) << "the zip has no data descriptor";
  EXPECT_FALSE(stream(bytes, 4096, out / "piped"));
  fs::create_directories(out / "ordinary");
  EXPECT_TRUE(unpack_package(packages / "piped.zip", out / "ordinary", "pelmor-0.0.16"));
}

}  // namespace
}  // namespace pelmor::update
