/*
 * Unpacks a zip archive into a target folder while it is still arriving, one feed call per
 * received piece, then checks the archive's central directory in finish. The Reader moves from the
 * header stage to the data stage for each entry. Each entry is written, inflated if deflated, to a
 * new private file, and its size and CRC are checked at its end. Once a central or end signature
 * appears, the rest is buffered as the tail, and finish requires that directory to list exactly
 * the entries seen and sets each file's mode. Any failure moves to the failed stage, after which
 * feeds are ignored.
 */
#include "update/streamed_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "update/durable_files.h"
#include "update/unpack.h"
#include "util/unique_fd.h"

namespace pelmor::update {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::size_t local_size = 30;
constexpr std::size_t central_size = 46;
constexpr std::size_t end_size = 22;
constexpr std::uint16_t stored = 0;
constexpr std::uint16_t deflated = 8;
// Deflate's speed options and UTF-8 names; anything else (encryption, a data descriptor after
// the data, patches) is not unpacked while downloading.
constexpr std::uint16_t plain_flags = 0x0002 | 0x0004 | 0x0800;
// A 32-bit size of this value means the real size is kept in a ZIP64 field, which this reader
// refuses.
constexpr std::uint32_t zip64_size = 0xffffffff;
constexpr std::uint8_t unix_system = 3;
// The central directory of a release is a few kilobytes; one this large is not a release's.
constexpr std::size_t max_tail_bytes = std::size_t{16} << 20;
// The end record counts entries in 16 bits.
constexpr std::size_t max_entries = 0xffff;

std::uint16_t read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

std::uint32_t read32(std::string_view bytes, std::size_t at) {
  return read16(bytes, at) | static_cast<std::uint32_t>(read16(bytes, at + 2)) << 16;
}

// What a local header said of its entry, to compare with the central directory.
struct LocalEntry {
  std::string name;
  std::uint64_t offset = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
};

bool is_folder(std::string_view name) { return name.ends_with('/'); }

}  // namespace

struct StreamedUnpack::Reader {
  enum class Stage { header, data, tail, failed };

  fs::path target;
  std::string top;
  Stage stage = Stage::header;
  // A header still arriving, or, once the entries have ended, the central directory and its end.
  std::string pending;
  std::uint64_t offset = 0;  // of the first byte not yet in `pending` or written out
  // The archive offset where the central directory begins, the value its end record must give.
  std::uint64_t tail_offset = 0;
  std::uint64_t unpacked = 0;
  // What the central directory will take at least to list the entries so far.
  std::uint64_t central_bytes = 0;
  std::vector<LocalEntry> entries;

  // The entry being written.
  util::UniqueFd fd;
  std::optional<WrittenFile> file;
  std::uint64_t data_left = 0;
  std::uint64_t produced = 0;
  std::uint32_t crc = 0;
  z_stream inflater{};
  bool inflating = false;
  bool ended = false;
  std::vector<char> out = std::vector<char>(std::size_t{1} << 18);

  ~Reader() { end_inflater(); }

  void end_inflater() {
    if (inflating) inflateEnd(&inflater);
    inflating = false;
  }

  void fail() {
    stage = Stage::failed;
    end_inflater();
    // The WrittenFile was built on this descriptor, so it goes before the descriptor is closed;
    // pending's memory is returned because a failed reader takes no more bytes.
    file.reset();
    fd.reset();
    pending.clear();
    pending.shrink_to_fit();
  }

  // Moves bytes into `pending` until it holds `want`; false while it is still short.
  bool gather(std::string_view& bytes, std::size_t want) {
    // The inner min keeps the subtraction from wrapping when pending already holds want bytes or
    // more, as happens when a header resumes in a later call.
    const auto n = std::min(want - std::min(want, pending.size()), bytes.size());
    pending.append(bytes.data(), n);
    bytes.remove_prefix(n);
    return pending.size() >= want;
  }

  void feed(std::string_view bytes) {
    while (!bytes.empty() && (stage == Stage::header || stage == Stage::data)) {
      if (stage == Stage::data) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left, bytes.size()));
        if (!take_data(bytes.substr(0, n))) return fail();
        bytes.remove_prefix(n);
        offset += n;
        data_left -= n;
        if (data_left == 0 && !end_entry()) return fail();
        continue;
      }
      // The four signature bytes stay in pending, so a later call resumes without reading them
      // again, and a central or end record keeps its signature at the start of the buffered tail.
      if (!gather(bytes, 4)) return;
      const auto signature = read32(pending, 0);
      if (signature == central_signature || signature == end_signature) {
        stage = Stage::tail;
        tail_offset = offset;
        break;
      }
      if (signature != local_signature) return fail();
      if (!gather(bytes, local_size)) return;
      // The local header fields at 26 and 28 are the name and extra field lengths, so the whole
      // header is 30 bytes plus both.
      const auto header = local_size + read16(pending, 26) + read16(pending, 28);
      if (!gather(bytes, header)) return;
      if (!begin_entry()) return fail();
      offset += header;
      pending.clear();
      // An entry with no data, such as a folder or an empty stored file, ends at once without a
      // data stage.
      if (data_left == 0 && !end_entry()) return fail();
    }
    if (stage != Stage::tail) return;
    if (pending.size() + bytes.size() > max_tail_bytes) return fail();
    pending.append(bytes);
  }

  bool begin_entry() {
    LocalEntry entry;
    entry.flags = read16(pending, 6);
    entry.method = read16(pending, 8);
    entry.crc = read32(pending, 14);
    entry.compressed = read32(pending, 18);
    entry.size = read32(pending, 22);
    entry.name = pending.substr(local_size, read16(pending, 26));
    // offset has not yet moved past this header, so it is where the local header starts, the value
    // the central directory records for the entry.
    entry.offset = offset;
    if ((entry.flags & ~plain_flags) != 0 || entry.compressed == zip64_size ||
        entry.size == zip64_size || !is_safe_entry_name(entry.name, top)) {
      return false;
    }
    if (entry.method != stored && entry.method != deflated) return false;
    if (entry.method == stored && entry.compressed != entry.size) return false;
    unpacked += entry.size;
    if (unpacked > max_unpacked_bytes) return false;
    // Entries beyond what a central directory finish() accepts could list never count, and the
    // signature is still unchecked: no more files, and no more of their names kept in memory.
    central_bytes += central_size + entry.name.size();
    if (entries.size() >= max_entries || central_bytes > max_tail_bytes) return false;

    const bool folder = is_folder(entry.name);
    const auto path =
        target /
        fs::path(std::string_view(entry.name).substr(0, entry.name.size() - (folder ? 1 : 0)));
    std::error_code ec;
    fs::create_directories(folder ? path : path.parent_path(), ec);
    if (ec) return false;
    if (folder) {
      if (entry.compressed != 0) return false;
    } else {
      // Private until the package is trusted; finish() gives each file its mode.
      fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
      if (!fd) return false;
      file.emplace(fd.get());
    }
    if (entry.method == deflated && !folder) {
      inflater = z_stream{};
      // Negative window bits select raw deflate with no zlib header, the form that zip entries
      // carry.
      if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) return false;
      inflating = true;
    }
    data_left = entry.compressed;
    produced = 0;
    crc = crc32(0, nullptr, 0);
    ended = false;
    entries.push_back(std::move(entry));
    stage = Stage::data;
    return true;
  }

  bool emit(const char* data, std::size_t size) {
    produced += size;
    // Output beyond the declared size is refused as it arrives, so no file grows past what its
    // header gave.
    if (produced > entries.back().size) return false;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
    return file->write({data, size});
  }

  bool take_data(std::string_view chunk) {
    if (!inflating) return emit(chunk.data(), chunk.size());
    if (ended) return false;  // bytes after the end of the entry's deflate stream
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    inflater.avail_in = static_cast<uInt>(chunk.size());
    do {
      inflater.next_out = reinterpret_cast<Bytef*>(out.data());
      inflater.avail_out = static_cast<uInt>(out.size());
      const int status = inflate(&inflater, Z_NO_FLUSH);
      if (status == Z_STREAM_END) {
        ended = true;
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        return false;
      }
      if (!emit(out.data(), out.size() - inflater.avail_out)) return false;
      if (ended) return inflater.avail_in == 0;
    } while (inflater.avail_in > 0 || inflater.avail_out == 0);
    return true;
  }

  bool end_entry() {
    const auto& entry = entries.back();
    // A deflated entry must have reached its stream's end when its compressed bytes run out, so a
    // deflated entry with no compressed bytes fails.
    if (inflating && !ended) return false;
    end_inflater();
    if (produced != entry.size || crc != entry.crc) return false;
    if (file) file->flush_started();
    file.reset();
    fd.reset();
    stage = Stage::header;
    return true;
  }

  // The central directory's end record, found from the back as its comment length places it.
  std::optional<std::size_t> find_end() const {
    if (pending.size() < end_size) return std::nullopt;
    const auto last = pending.size() - end_size;
    // The end record may be followed by a comment of up to 0xffff bytes, so only that range is
    // searched, from the back, and a match's comment must reach exactly the end of the data.
    const auto first = last > 0xffff ? last - 0xffff : 0;
    for (auto at = last + 1; at-- > first;) {
      if (read32(pending, at) == end_signature &&
          at + end_size + read16(pending, at + 20) == pending.size()) {
        return at;
      }
    }
    return std::nullopt;
  }

  bool check_central() {
    const auto end = find_end();
    if (!end || entries.empty()) return false;
    const std::string_view tail = pending;
    const auto at = *end;
    // Both disk numbers must be zero and both entry counts must equal the entries unpacked. Since
    // pending starts at the directory, its size must equal the end record's position, and its
    // offset must be tail_offset.
    if (read16(tail, at + 4) != 0 || read16(tail, at + 6) != 0 ||
        read16(tail, at + 8) != entries.size() || read16(tail, at + 10) != entries.size() ||
        read32(tail, at + 12) != at || read32(tail, at + 16) != tail_offset) {
      return false;
    }
    std::size_t next = 0;
    for (const auto& entry : entries) {
      if (next + central_size > at || read32(tail, next) != central_signature) return false;
      const auto name_length = read16(tail, next + 28);
      const auto record =
          central_size + name_length + read16(tail, next + 30) + read16(tail, next + 32);
      if (next + record > at) return false;
      // Each central record must repeat its local header's flags, method, CRC, sizes, offset and
      // name, start on disk zero, and come in the order the entries arrived.
      if (read16(tail, next + 8) != entry.flags || read16(tail, next + 10) != entry.method ||
          read32(tail, next + 16) != entry.crc || read32(tail, next + 20) != entry.compressed ||
          read32(tail, next + 24) != entry.size || read16(tail, next + 34) != 0 ||
          read32(tail, next + 42) != entry.offset ||
          tail.substr(next + central_size, name_length) != entry.name) {
        return false;
      }
      // The byte at offset 5 names the system that made the entry; only for unix_system are the
      // high 16 bits of the external attributes read as a mode, and otherwise 0 goes to
      // installed_mode.
      const bool unix_attributes = tail[next + 5] == static_cast<char>(unix_system);
      const auto unix_mode =
          static_cast<mode_t>(unix_attributes ? read32(tail, next + 38) >> 16 : 0);
      const auto mode = installed_mode(unix_mode, is_folder(entry.name));
      if (!mode) return false;
      // Folders are checked by installed_mode but left as created; a file with no mode change here
      // would keep the 0600 it was opened with.
      if (!is_folder(entry.name) && ::chmod((target / fs::path(entry.name)).c_str(), *mode) != 0) {
        return false;
      }
      next += record;
    }
    // The records must fill the directory exactly, so extra records after the last entry fail.
    return next == at;
  }
};

StreamedUnpack::StreamedUnpack(fs::path target, std::string top)
    : reader_(std::make_unique<Reader>()) {
  reader_->target = std::move(target);
  reader_->top = std::move(top);
}

StreamedUnpack::~StreamedUnpack() = default;

bool StreamedUnpack::feed(std::string_view bytes) {
  reader_->feed(bytes);
  return reader_->stage != Reader::Stage::failed;
}

bool StreamedUnpack::finish() {
  // Only a reader that reached the tail can succeed; one still in a header or in an entry's data
  // had its archive cut short, and fail then ends any inflater and closes a half-written file.
  const bool whole = reader_->stage == Reader::Stage::tail && reader_->check_central();
  if (!whole) reader_->fail();
  return whole;
}

}  // namespace pelmor::update
