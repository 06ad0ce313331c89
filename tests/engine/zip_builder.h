// Real zip files for the installer's tests, written with libzip: stored and deflated entries,
// and names that no honest packer would write.
#pragma once

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelmor::test {

// One archive member: the name goes in as raw bytes, and deflate picks compression instead of
// storing.
struct ZipEntry {
  std::string name;
  std::string content;
  bool deflate = false;
};

// Builds the archive in the scratch file, truncated first and removed once its bytes are read back
// into the returned string.
inline std::string build_zip(const std::filesystem::path& scratch,
                             const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    // libzip reads these buffers at zip_close, so each entry's content must stay alive until then;
    // freep 0 leaves them with the caller.
    zip_source_t* source =
        zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    // ZIP_FL_ENC_RAW stores the name bytes unchecked, which lets tests write unusual names.
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) throw std::runtime_error("zip_file_add failed for " + entry.name);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                             entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream file(scratch, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::filesystem::remove(scratch);
  return bytes.str();
}

}  // namespace pelmor::test
