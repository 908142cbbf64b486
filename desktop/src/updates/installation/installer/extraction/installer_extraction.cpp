/*
 * Measures the unpacked size of a gzip-compressed tar held in memory and writes nothing to disk.
 * Two readers walk the same bytes side by side: libarchive parses the entries and hands out their
 * data, while a second zlib pass exposes the raw header blocks and the tail. Each entry is checked
 * for name, kind and size before its data is drained, and the tail is checked once the last entry
 * is done. Both readers only move forward, so offsets passed to the second one must not fall
 * behind what it has dropped. One time and cancellation limit covers both passes.
 */
#include "updates/installation/installer/extraction/installer_extraction.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/try.hpp"

namespace caldermoss::updates::installer_extraction {
namespace {

// Used both for the inflated window and for the buffer that entry data is dropped into.
constexpr std::size_t kPiece = 65536;

std::unexpected<UpdateError> fail(UpdateError error) {
  return std::unexpected(error);
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// The path's components; none when it has a root, an empty, "." or ".." component. A trailing
// slash (as tar writes directories) is allowed.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  if (path.ends_with('/'))
    path.remove_suffix(1);
  // Only one trailing slash was dropped, so "/" is empty by now and "A.app//" still ends in a
  // slash, which gives an empty last component and is refused below.
  if (path.empty() || path.front() == '/')
    return std::nullopt;
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = path.find('/');
    // With no slash left, substr takes the whole rest. "A.app/Contents/" gives "A.app" and
    // "Contents". The parts are views into the caller's string and live no longer than it does.
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..")
      return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The length test refuses a bare ".app", which has no name before the suffix.
bool bundle_name(std::string_view name) {
  return name.size() > 4 && name.ends_with(".app");
}

// A link's target, walked from the link's folder, may never climb above the bundle's folder.
bool link_stays_inside(std::vector<std::string_view> folder, std::string_view target) {
  if (target.empty() || target.front() == '/')
    return false;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // The first element is the bundle folder itself and must stay. For a link in A.app/Contents,
      // "../Info" leaves A.app and is accepted, while "../../Other" would have to drop A.app at
      // its second step and is refused.
      if (folder.size() < 2)
        return false;
      folder.pop_back();
    } else if (!part.empty() && part != ".") {
      folder.push_back(part);
    }
    if (slash == std::string_view::npos)
      break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

// One limit for a whole measurement: the deadline is fixed at construction, so work in either
// reader uses up the same time. The clock is held by reference and must outlive this object.
class Budget {
 public:
  Budget(std::stop_token cancelled, const async_runtime::Clock& clock)
      : cancelled_(cancelled), clock_(clock), deadline_(clock.now() + kMeasureLimit) {}
  std::expected<void, UpdateError> check() const {
    // Cancellation is tested first, so a cancelled run that is also late reports cancelled.
    if (cancelled_.stop_requested())
      return fail(UpdateError::cancelled);
    if (clock_.now() >= deadline_)
      return fail(UpdateError::deadline_exceeded);
    return {};
  }

 private:
  std::stop_token cancelled_;
  const async_runtime::Clock& clock_;
  async_runtime::TimePoint deadline_;
};

// The decompressed stream, read forward only beside libarchive's own pass over it: libarchive
// reports every directory and link as empty whatever its header declares, so those headers are
// read here, and so is what follows the tar's end.
class Inflated {
 public:
  explicit Inflated(std::span<const std::byte> archive) : z_(std::make_unique<z_stream>()) {
    // Adding 16 to the window bits makes zlib expect a gzip wrapper and check its trailer. A
    // constructor can't return an error, so a failed setup is remembered and next() reports it.
    ready_ = inflateInit2(z_.get(), 16 + MAX_WBITS) == Z_OK;
    // The whole archive is given as input once and never refilled, so it must stay alive as long
    // as this object. The const_cast is for zlib's pointer type; inflate does not write to its
    // input.
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(archive.data()));
    z_->avail_in = static_cast<uInt>(archive.size());
  }
  ~Inflated() {
    if (ready_)
      inflateEnd(z_.get());
  }
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  // The `out.size()` bytes at `offset`, which may not lie before bytes read already.
  std::expected<void, UpdateError> read_at(std::uint64_t offset, std::span<unsigned char> out,
                                           const Budget& budget) {
    // The wanted range may span two pieces, so each round copies what the current piece holds and
    // then moves on. With start_ 0, a full piece of 65536 bytes and offset 66560, the first round
    // copies nothing and loads the next piece, where the range begins at index 1024.
    std::size_t copied = 0;
    while (copied < out.size()) {
      const std::uint64_t at = offset + copied;
      // Earlier pieces have been overwritten and can't be brought back, so a backward request is
      // an error rather than a rewind.
      if (at < start_)
        return fail(UpdateError::artifact_invalid);
      if (at < start_ + length_) {
        const auto from = static_cast<std::size_t>(at - start_);
        const std::size_t n = std::min(length_ - from, out.size() - copied);
        std::copy_n(piece_.begin() + static_cast<std::ptrdiff_t>(from), n,
                    out.begin() + static_cast<std::ptrdiff_t>(copied));
        copied += n;
        continue;
      }
      CALDERMOSS_TRY(more, next(budget));
      // The stream ended before the range was filled.
      if (!more)
        return fail(UpdateError::artifact_invalid);
    }
    return {};
  }

  // Everything from `offset` to the end of the gzip stream is zero, and not much of it.
  std::expected<void, UpdateError> zeros_from(std::uint64_t offset, const Budget& budget) {
    if (offset < start_)
      return fail(UpdateError::artifact_invalid);
    std::uint64_t trailing = 0;
    for (;;) {
      // The part of this piece that lies at or after offset. With offset 70000 and a first piece
      // of 65536 bytes, from is 65536 and nothing counts; in the next piece from is 4464 and 61072
      // bytes count.
      const auto from = static_cast<std::size_t>(
          std::min<std::uint64_t>(offset > start_ ? offset - start_ : 0, length_));
      trailing += length_ - from;
      // Exactly kMaxTrailingBytes zeros still pass. The cap also bounds the inflating done here,
      // since zeros compress to almost nothing.
      if (trailing > kMaxTrailingBytes ||
          std::any_of(piece_.begin() + static_cast<std::ptrdiff_t>(from),
                      piece_.begin() + static_cast<std::ptrdiff_t>(length_),
                      [](unsigned char c) { return c != 0; }))
        return fail(UpdateError::artifact_invalid);
      // Reading on to the end also makes zlib compare the gzip checksum and length, so a damaged
      // trailer fails here.
      CALDERMOSS_TRY(more, next(budget));
      if (!more)
        return {};
    }
  }

 private:
  // The next piece in place of the current one; false at the stream's end.
  std::expected<bool, UpdateError> next(const Budget& budget) {
    if (!ready_)
      return fail(UpdateError::artifact_invalid);
    // The old length must be added before it is cleared, or every later offset would be wrong.
    // After the end, length_ is already 0 and repeated calls leave start_ alone.
    start_ += length_;
    length_ = 0;
    // One inflate call may consume input and yield no output, so the loop runs until there are
    // bytes or the stream ends.
    while (!ended_ && length_ == 0) {
      CALDERMOSS_CHECK(budget.check());
      z_->next_out = piece_.data();
      z_->avail_out = static_cast<uInt>(piece_.size());
      const int rc = inflate(z_.get(), Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END)
        return fail(UpdateError::artifact_invalid);
      length_ = piece_.size() - z_->avail_out;
      ended_ = rc == Z_STREAM_END;
      // All input is used up with neither output nor an end mark, so the gzip data is cut short.
      if (!ended_ && length_ == 0 && z_->avail_in == 0)
        return fail(UpdateError::artifact_invalid);
    }
    // The last bytes can arrive together with the end mark. That call still returns true, and the
    // following one returns false.
    return length_ != 0;
  }

  // zlib keeps a pointer to its stream, which therefore never moves.
  std::unique_ptr<z_stream> z_;
  bool ready_ = false;
  bool ended_ = false;
  std::array<unsigned char, kPiece> piece_{};
  std::uint64_t start_ = 0;  // the stream offset of piece_[0]
  // How many bytes of piece_ are valid; the rest may be left over from an earlier piece.
  std::size_t length_ = 0;
};

constexpr std::size_t kBlock = 512;

// The size field of a tar header block: octal digits (leading spaces allowed, ended by a space,
// a NUL or the field's end), or the base-256 form marked by the high bit. None when it is neither.
std::optional<std::uint64_t> declared_size(std::span<const unsigned char, kBlock> header) {
  const auto field = header.subspan<124, 12>();
  if ((field[0] & 0x80u) != 0) {
    // Base-256, big-endian; a negative size (0xff first) is no size.
    if (field[0] == 0xffu)
      return std::nullopt;
    // The high bit is only the marker, so the first byte adds its lower seven bits.
    std::uint64_t value = field[0] & 0x7fu;
    for (std::size_t i = 1; i < field.size(); ++i) {
      // A value above this bound would lose its top bits in the shift by eight.
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8))
        return std::nullopt;
      value = (value << 8) | static_cast<std::uint64_t>(field[i]);
    }
    return value;
  }
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ')
    ++i;
  std::uint64_t value = 0;
  // The digits 1750 after leading zeros give 1000. A field holding only spaces or NULs has no
  // digits and reads as 0.
  for (; i < field.size() && field[i] != ' ' && field[i] != 0; ++i) {
    if (field[i] < '0' || field[i] > '7' ||
        value > (std::numeric_limits<std::uint64_t>::max() >> 3))
      return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  return value;
}

// Whether the header that ends at `end` in the stream declares no data.
std::expected<bool, UpdateError> header_declares_nothing(Inflated& stream, std::int64_t end,
                                                         const Budget& budget) {
  // Keeps the subtraction below from going under zero.
  if (end < static_cast<std::int64_t>(kBlock))
    return fail(UpdateError::artifact_invalid);
  std::array<unsigned char, kBlock> header{};
  CALDERMOSS_CHECK(stream.read_at(static_cast<std::uint64_t>(end) - kBlock, header, budget));
  // An unreadable size is an empty optional, which never equals 0, so it counts as declaring
  // something.
  return declared_size(header) == std::uint64_t{0};
}

}  // namespace

std::expected<std::uint64_t, UpdateError> expanded_bytes(std::span<const std::byte> archive,
                                                         std::stop_token cancelled,
                                                         std::uint64_t budget,
                                                         const async_runtime::Clock& clock) {
  const Budget limits(cancelled, clock);
  std::unique_ptr<::archive, ArchiveDeleter> reader(archive_read_new());
  // Only gzip and tar are enabled, so libarchive tries no other compression or container format.
  if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return fail(UpdateError::artifact_invalid);
  Inflated stream(archive);
  std::optional<std::string> bundle;
  std::uint64_t total = 0;
  std::uint64_t entries = 0;
  std::array<std::byte, kPiece> sink{};
  for (;;) {
    archive_entry* entry = nullptr;
    CALDERMOSS_CHECK(limits.check());
    const int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF)
      break;
    if (rc != ARCHIVE_OK)
      return fail(UpdateError::artifact_invalid);
    // Counted before the compare, so exactly kMaxEntries entries are accepted.
    if (++entries > kMaxEntries)
      return fail(UpdateError::artifact_invalid);
    // Enabling gzip doesn't make it mandatory: libarchive would also read a plain tar. Which
    // filter is in use is known once a header has been read.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return fail(UpdateError::artifact_invalid);

    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr)
      return fail(UpdateError::artifact_invalid);
    const auto parts = normal_components(raw);
    if (!parts || !bundle_name(parts->front()))
      return fail(UpdateError::artifact_invalid);
    // The first entry sets the name that later ones must share. It is copied because parts points
    // into the entry's path, which lasts only until the next header is read.
    if (!bundle)
      bundle = std::string(parts->front());
    else if (parts->front() != *bundle)
      return fail(UpdateError::artifact_invalid);

    const auto type = archive_entry_filetype(entry);
    const std::int64_t declared = archive_entry_size(entry);
    if (declared < 0 || archive_entry_hardlink(entry) != nullptr)
      return fail(UpdateError::artifact_invalid);
    // A lone component is the bundle itself and must be a directory. This also ensures that a link
    // reaching the check below has at least one folder above it.
    if (parts->size() == 1 && type != AE_IFDIR)
      return fail(UpdateError::artifact_invalid);
    // Filter 0 counts decompressed bytes, the same scale as the second reader's offsets. The count
    // must be taken before any entry data is read, while it still marks the header's end.
    if (type == AE_IFDIR || type == AE_IFLNK) {
      // libarchive has consumed exactly the entry's header by now.
      CALDERMOSS_TRY(
          empty, header_declares_nothing(stream, archive_filter_bytes(reader.get(), 0), limits));
      if (!empty)
        return fail(UpdateError::artifact_invalid);
    }
    if (type == AE_IFDIR) {
      if (declared != 0)
        return fail(UpdateError::artifact_invalid);
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (declared != 0 || target == nullptr ||
          !link_stays_inside({parts->begin(), parts->end() - 1}, target))
        return fail(UpdateError::artifact_invalid);
    } else if (type == AE_IFREG) {
      const auto size = static_cast<std::uint64_t>(declared);
      // Testing size first keeps budget - size from wrapping. With a budget of 1000, a total of
      // 700 and a size of 400, 700 is above 600 and the archive is refused before that file's data
      // is read.
      if (size > budget || total > budget - size)
        return fail(UpdateError::disk_insufficient);
      total += size;
    } else {
      return fail(UpdateError::artifact_invalid);
    }

    std::uint64_t read = 0;
    for (;;) {
      CALDERMOSS_CHECK(limits.check());
      const la_ssize_t n = archive_read_data(reader.get(), sink.data(), sink.size());
      if (n < 0)
        return fail(UpdateError::artifact_invalid);
      if (n == 0)
        break;
      read += static_cast<std::uint64_t>(n);
    }
    // Catches data shorter or longer than declared. Directories and links declared 0 above, so
    // they may yield no bytes.
    if (read != static_cast<std::uint64_t>(declared))
      return fail(UpdateError::artifact_invalid);
  }
  // An archive without entries, or whose files are all empty, is refused instead of reported as
  // needing no space.
  if (!bundle || total == 0)
    return fail(UpdateError::artifact_invalid);
  // Where libarchive stopped reading the tar; from here on only zero padding is accepted.
  const auto consumed = archive_filter_bytes(reader.get(), 0);
  if (consumed < 0)
    return fail(UpdateError::artifact_invalid);
  CALDERMOSS_CHECK(stream.zeros_from(static_cast<std::uint64_t>(consumed), limits));
  return total;
}

}  // namespace caldermoss::updates::installer_extraction
