// Unpacks a release package while it downloads. The release script writes every entry with its
// sizes in its local header, so each entry can be written out as its bytes arrive instead of
// after the whole file is in. What is written stays in a private folder and counts for nothing
// until the caller has checked the whole package's signature and finish() has found the central
// directory at its end in agreement with every local header. A package of any other shape (data
// descriptors, zip64, encryption, methods other than store and deflate) is simply not unpacked
// here: the caller then unpacks the downloaded file the ordinary way.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pelmor::update {

class StreamedUnpack {
 public:
  // Entries are written below `target`, an empty folder; only names under `top/` are taken.
  StreamedUnpack(std::filesystem::path target, std::string top);
  ~StreamedUnpack();
  StreamedUnpack(const StreamedUnpack&) = delete;
  StreamedUnpack& operator=(const StreamedUnpack&) = delete;

  // The package's next bytes, in order. False once the package has turned out not to fit; the
  // rest is then ignored.
  bool feed(std::string_view bytes);

  // After the last byte: true when every entry was written whole with its size and CRC, the
  // central directory lists exactly those entries the same way, and each file has its mode.
  bool finish();

 private:
  struct Reader;
  std::unique_ptr<Reader> reader_;
};

}  // namespace pelmor::update
