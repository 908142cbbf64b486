/*
 * Unpacks a .tar.zst or .tar.gz archive into a directory and checks every entry against the
 * manifest's inventory. Bytes are pulled: libarchive asks feed_read, which asks a Decoder, which
 * asks ArchiveDigestReader, so hashing happens as a side effect of extraction. Extraction::entry
 * then decides per entry whether to keep what is on disk or replace it, working through one shared
 * DirectoryWalk. The archive's size and digest are only settled at the end, after the decoder and
 * the file have both been read out, so success is not known before extract_open returns.
 */
#include "runtime/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <unordered_set>

#include "data_folder/data_folder.hpp"
#include "digest/digest.hpp"
#include "result/try.hpp"
#include "runtime/archive/tree.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::archive {

namespace codes = error::codes;
using contracts::RuntimeFile;
using unique_fd::UniqueFd;

// Polled before each archive entry and once more after extraction. ArchiveDigestReader tests the
// same two conditions itself, because it reports through ReadFault instead of an error code.
Result<void> StopSignal::check() const {
  if (is_cancelled())
    return std::unexpected(codes::setup_cancelled);
  if (is_expired())
    return std::unexpected(codes::verification_timed_out);
  return {};
}

Result<Inventory> runtime_inventory(const std::vector<contracts::RuntimeComponent>& components) {
  Inventory inventory;
  for (const auto& component : components) {
    for (const auto& file : component.files) {
      // Duplicates are judged by path key and across all components, so one file listed under two
      // components is refused as well.
      if (!inventory.emplace(path_key(file.path), file).second)
        return std::unexpected(codes::manifest_invalid);
    }
  }
  return inventory;
}

bool is_regular(const RuntimeFile& record) {
  return record.kind == "regular";
}
bool is_symlink(const RuntimeFile& record) {
  return record.kind == "symlink";
}

// Decides whether one file may stand in for another through a hard link: both names then share
// content and mode, so all three properties have to agree.
bool regular_files_match(const RuntimeFile& a, const RuntimeFile& b) {
  return is_regular(a) && is_regular(b) && a.sha256 == b.sha256 && a.bytes == b.bytes &&
         a.executable == b.executable;
}

namespace {

// What lies at `name` in `dir` against its record.
Result<bool> entry_matches_at(int dir, const std::string& name, const RuntimeFile& record,
                              bool check_digest, const StopSignal& stop) {
  struct stat st {};
  // Any stat failure, not just a missing entry, counts as a mismatch. In extraction that leads to
  // the entry being written anew.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return false;
  if (is_regular(record)) {
    // One execute bit for owner, group or others is enough: 0755 and 0700 both count as
    // executable, 0644 does not.
    bool executable = (st.st_mode & 0111) != 0;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != record.bytes ||
        executable != record.executable)
      return false;
    if (!check_digest)
      return true;
    // The entry may have changed since the stat. O_NOFOLLOW makes the open fail on a link, and
    // O_NONBLOCK keeps it from hanging on a FIFO with no writer.
    UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
      return std::unexpected(codes::io_failed);
    CALDERMOSS_TRY(digest, hash_open_file(fd.get(), stop));
    return digest == record.sha256;
  }
  if (is_symlink(record)) {
    if (!S_ISLNK(st.st_mode))
      return false;
    // One byte more than the reported length, so that a completely filled buffer reveals a target
    // that grew. With a reported size of 5 the buffer holds 6: reading 5 is complete, reading 6
    // may be cut off and is an I/O error.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size())
      return std::unexpected(codes::io_failed);
    target.resize(static_cast<std::size_t>(n));
    return same_path(target, record.target.value_or(""));
  }
  // A record that is neither regular nor a symlink matches nothing on disk, and Extraction::entry
  // refuses to create it.
  return false;
}

Result<bool> matches_in_walk(DirectoryWalk& walk, const std::vector<std::string_view>& parts,
                             const RuntimeFile& record, bool check_digest, const StopSignal& stop) {
  if (parts.empty())
    return false;
  // Opens the parent without creating anything. A parent that is missing or can't be opened is a
  // mismatch, while errors from inspecting the entry itself are passed on to the caller.
  auto dir = walk.parent(parts, false);
  if (!dir || !*dir)
    return false;
  return entry_matches_at(**dir, std::string(parts.back()), record, check_digest, stop);
}

// ---- reading the archive file -------------------------------------------------------------

enum class ReadFault { stopped, io, corrupt };

// The bytes of the archive file, hashed and counted as the decompressor takes them.
class ArchiveDigestReader {
 public:
  ArchiveDigestReader(UniqueFd file, const StopSignal& stop)
      : file_(std::move(file)), stop_(stop) {}

  std::expected<std::size_t, ReadFault> read(std::span<std::byte> buffer) {
    // Tested on every read, so a stop also takes effect in the middle of one large entry and not
    // just between entries.
    if (stop_.is_cancelled() || stop_.is_expired())
      return std::unexpected(ReadFault::stopped);
    for (;;) {
      ssize_t n = ::read(file_.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        return std::unexpected(ReadFault::io);
      auto count = static_cast<std::size_t>(n);
      sha_.update(std::span<const std::byte>(buffer.data(), count));
      // The count sticks at the maximum instead of wrapping, so an overlong input can't come round
      // to the expected size.
      count_ = count > std::numeric_limits<std::uint64_t>::max() - count_
                   ? std::numeric_limits<std::uint64_t>::max()
                   : count_ + count;
      return count;
    }
  }

  // Reads what is left of the file, so that the proof covers bytes after the compressed stream.
  bool drain() {
    std::array<std::byte, 64 * 1024> buffer{};
    for (;;) {
      auto n = read(buffer);
      if (!n)
        return false;
      if (*n == 0)
        return true;
    }
  }

  // Call once, after drain(): it closes the file and finishes the hash. The byte count is compared
  // first, so a file that grew or shrank since it was measured fails without looking at the
  // digest.
  Result<void> verify(std::uint64_t expected_bytes, std::string_view expected_sha256) {
    file_.reset();
    if (count_ != expected_bytes)
      return std::unexpected(codes::archive_invalid);
    auto done = sha_.finish();
    if (!done || digest::hex(std::span<const unsigned char>(*done)) != expected_sha256)
      return std::unexpected(codes::archive_invalid);
    return {};
  }

 private:
  UniqueFd file_;
  // Held by reference: the StopSignal lives in extract() and has to outlast the reader.
  const StopSignal& stop_;
  digest::Sha256 sha_;
  std::uint64_t count_ = 0;
};

// The decompressed tar stream; a read of 0 bytes is its end.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // An implementation must not return 0 while more output may follow, since both libarchive and
  // the closing read loop take 0 as the end.
  virtual std::expected<std::size_t, ReadFault> read(std::span<std::byte> out) = 0;
};

constexpr std::size_t kInputChunk = 128 * 1024;

class ZstdDecoder final : public Decoder {
 public:
  explicit ZstdDecoder(ArchiveDigestReader& source) : source_(source), input_(kInputChunk) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  bool start() {
    stream_ = ZSTD_createDStream();
    // Limits the window to 2^26 bytes, 64 MiB, which bounds the decoder's memory. A frame that
    // asks for a larger window fails to decode and is reported as corrupt.
    return stream_ && !ZSTD_isError(ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, 26));
  }

  std::expected<std::size_t, ReadFault> read(std::span<std::byte> out) override {
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    // One call may consume input, such as a frame header, without producing output. The loop goes
    // on until there is at least one byte, because returning 0 here would look like the end of the
    // stream.
    while (output.pos == 0) {
      if (in_.pos == in_.size) {
        if (ended_)
          return 0;
        auto n = source_.read(input_);
        if (!n)
          return std::unexpected(n.error());
        if (*n == 0) {
          ended_ = true;
          // The file ended: fine between frames, a truncation inside one.
          if (!frame_done_)
            return std::unexpected(ReadFault::corrupt);
          return 0;
        }
        in_ = ZSTD_inBuffer{input_.data(), *n, 0};
      }
      std::size_t left = ZSTD_decompressStream(stream_, &output, &in_);
      if (ZSTD_isError(left))
        return std::unexpected(ReadFault::corrupt);
      // Zero means a frame is fully decoded and flushed; a following frame makes it nonzero again,
      // so concatenated frames work. The flag starts out false, which makes an empty file corrupt
      // and not an empty stream.
      frame_done_ = left == 0;
    }
    return output.pos;
  }

 private:
  ArchiveDigestReader& source_;
  ZSTD_DStream* stream_ = nullptr;
  std::vector<std::byte> input_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frame_done_ = false;
  bool ended_ = false;
};

// One gzip member; whatever follows it is left to the file drain.
class GzipDecoder final : public Decoder {
 public:
  explicit GzipDecoder(ArchiveDigestReader& source) : source_(source), input_(kInputChunk) {}
  ~GzipDecoder() override {
    // inflateEnd is only due when inflateInit2 succeeded.
    if (started_)
      inflateEnd(&stream_);
  }
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  bool start() {
    // Adding 16 to the window bits makes zlib accept the gzip format only, and has it check the
    // CRC and length in the trailer before it reports the end of the stream.
    started_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
    return started_;
  }

  std::expected<std::size_t, ReadFault> read(std::span<std::byte> out) override {
    if (ended_)
      return 0;
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
    // Runs until some output exists. Input left over in stream_ from the previous call is used
    // before more is read, so input_ is refilled only once it is fully consumed.
    while (stream_.avail_out == out.size()) {
      if (stream_.avail_in == 0) {
        auto n = source_.read(input_);
        if (!n)
          return std::unexpected(n.error());
        // The file ended before inflate reported the end of the member, so the archive is
        // truncated.
        if (*n == 0)
          return std::unexpected(ReadFault::corrupt);
        stream_.next_in = reinterpret_cast<Bytef*>(input_.data());
        stream_.avail_in = static_cast<uInt>(*n);
      }
      int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      // Z_BUF_ERROR only says that no progress was possible this time; the next round supplies
      // more input.
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return std::unexpected(ReadFault::corrupt);
    }
    return out.size() - stream_.avail_out;
  }

 private:
  ArchiveDigestReader& source_;
  z_stream stream_{};
  std::vector<std::byte> input_;
  bool started_ = false;
  bool ended_ = false;
};

// ---- libarchive glue ------------------------------------------------------------------------

struct Feed {
  Decoder* decoder;
  std::vector<std::byte> buffer;
};

// The block handed to libarchive points into the feed's buffer and stays valid until the next call
// overwrites it. A failure returns -1 and surfaces as an extraction failure; if it was a stop, the
// last check in extract() turns it into the cancellation or deadline code.
la_ssize_t feed_read(struct archive* reader, void* data, const void** block) {
  auto* feed = static_cast<Feed*>(data);
  auto n = feed->decoder->read(feed->buffer);
  if (!n) {
    if (n.error() == ReadFault::stopped)
      archive_set_error(reader, EINTR, "Runtime extraction stopped.");
    else
      archive_set_error(reader, EIO, "Runtime archive could not be read.");
    return -1;
  }
  *block = feed->buffer.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
  void operator()(struct archive* reader) const { archive_read_free(reader); }
};

// The entry's path or link name as UTF-8, whatever the locale made of it.
std::optional<std::string> entry_text(const char* utf8, const char* raw) {
  // The UTF-8 getter gives null when libarchive can't convert the name. The raw bytes are then
  // used, provided they are valid UTF-8 themselves.
  const char* text = utf8 ? utf8 : raw;
  if (!text)
    return std::nullopt;
  std::string value(text);
  if (!caldermoss::text::is_valid_utf8(value))
    return std::nullopt;
  return value;
}

// State of one extraction run. `seen` refuses repeated entries, so `counted` can reach the
// inventory's size only when each listed file was handled exactly once.
struct Extraction {
  const contracts::RuntimeBundleManifest& manifest;
  const StopSignal& stop;
  bool check_digest;
  const std::function<void(double)>* progress;
  Inventory inventory;
  std::vector<std::string> roots;
  std::unordered_set<std::string> seen;
  std::size_t counted = 0;
  DirectoryWalk walk;
  std::vector<std::byte> scratch;

  void count_one() {
    ++counted;
    // The pointer is null in the overload without progress, and the function it points to may be
    // empty, so both are tested. With 300 files it reports after 128 (about 0.41), after 256 and
    // after 300 (0.90).
    if (progress && *progress && (counted % 128 == 0 || counted == inventory.size())) {
      double fraction = static_cast<double>(counted) /
                        static_cast<double>(std::max<std::size_t>(inventory.size(), 1));
      (*progress)(0.05 + 0.85 * fraction);
    }
  }

  Result<void> write_regular(struct archive* reader, archive_entry* entry, int dir,
                             const std::string& name) {
    // The mask drops the set-user-ID, set-group-ID and sticky bits of the header.
    auto mode = static_cast<mode_t>(archive_entry_perm(entry) & 0777);
    // O_EXCL relies on the caller having removed whatever had this name; if something appears
    // there in between, creation fails instead of overwriting it.
    UniqueFd fd(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd)
      return std::unexpected(codes::archive_extract_failed);
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(reader, &block, &size, &offset);
      if (rc == ARCHIVE_EOF)
        break;
      // Warnings are tolerated; codes below ARCHIVE_WARN mean the entry or the whole archive
      // failed.
      if (rc < ARCHIVE_WARN)
        return std::unexpected(codes::archive_extract_failed);
      const auto* bytes = static_cast<const char*>(block);
      while (size > 0) {
        // Writes at the block's own offset, so gaps between the blocks of a sparse entry stay
        // holes that read as zeros.
        ssize_t n = ::pwrite(fd.get(), bytes, size, offset);
        if (n < 0 && errno == EINTR)
          continue;
        if (n <= 0)
          return std::unexpected(codes::archive_extract_failed);
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
      }
    }
    // Sparse entries may end in a hole; the umask must not narrow the header's bits.
    if (::ftruncate(fd.get(), archive_entry_size(entry)) != 0 || ::fchmod(fd.get(), mode) != 0)
      return std::unexpected(codes::archive_extract_failed);
    // Set last, since each write would move the modification time again. The access time gets the
    // same value.
    if (archive_entry_mtime_is_set(entry)) {
      timespec times[2];
      times[0].tv_sec = archive_entry_mtime(entry);
      times[0].tv_nsec = archive_entry_mtime_nsec(entry);
      times[1] = times[0];
      if (::futimens(fd.get(), times) != 0)
        return std::unexpected(codes::archive_extract_failed);
    }
    return {};
  }

  Result<void> hard_link(archive_entry* entry, const RuntimeFile& record,
                         const std::vector<std::string_view>& target_parts) {
    auto link = entry_text(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
    if (!link || link->empty())
      return std::unexpected(codes::archive_path_invalid);
    if (!is_confined_relative(*link))
      return std::unexpected(codes::path_invalid);
    // The link's target has to be listed in the manifest too, and its record has to describe the
    // same content and mode as the new name.
    auto source = inventory.find(path_key(*link));
    if (source == inventory.end())
      return std::unexpected(codes::archive_entry_unexpected);
    if (!regular_files_match(source->second, record))
      return std::unexpected(codes::archive_entry_type_invalid);
    auto parts = walk_parts(*link);
    // The target has to be on disk already, so the archive must carry it before its links. Empty
    // parts count as a mismatch, which guarantees that parts.back() exists further down.
    CALDERMOSS_TRY(present, matches_in_walk(walk, parts, source->second, check_digest, stop));
    if (!present)
      return std::unexpected(codes::archive_entry_type_invalid);
    // The walk keeps one chain open, so hold the source's directory while it moves to the target's.
    CALDERMOSS_TRY(source_dir, walk.parent(parts, false));
    if (!source_dir)
      return std::unexpected(codes::archive_entry_type_invalid);
    // The next walk.parent call may close the directory that source_dir refers to; the duplicate
    // keeps it usable for linkat.
    UniqueFd source_fd(::dup(*source_dir));
    CALDERMOSS_TRY(target_dir, walk.parent(target_parts, true));
    if (!source_fd || ::linkat(source_fd.get(), std::string(parts.back()).c_str(), *target_dir,
                               std::string(target_parts.back()).c_str(), 0) != 0)
      return std::unexpected(codes::archive_extract_failed);
    return {};
  }

  Result<void> entry(struct archive* reader, archive_entry* entry) {
    auto path = entry_text(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    if (!path)
      return std::unexpected(codes::archive_path_invalid);
    if (!is_confined_relative(*path))
      return std::unexpected(codes::path_invalid);
    auto parts = walk_parts(*path);

    // Directories aren't in the inventory: they need only lie within a component root, aren't
    // counted, and don't take their mode from the header.
    if (archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry)) {
      bool listed_root = std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
        return path_within(*path, root);
      });
      if (!listed_root)
        return std::unexpected(codes::archive_entry_unexpected);
      CALDERMOSS_CHECK(walk.directory(parts));
      return {};
    }

    std::string key = path_key(*path);
    auto listed = inventory.find(key);
    // The insert comes last in the chain, so only listed paths are recorded, and a second entry
    // for the same path fails here.
    if (listed == inventory.end() || parts.empty() || !seen.insert(key).second)
      return std::unexpected(codes::archive_entry_unexpected);
    const RuntimeFile& record = listed->second;

    CALDERMOSS_TRY(matches, matches_in_walk(walk, parts, record, check_digest, stop));
    // Already in place, for instance from an interrupted run. The entry's data is not written, but
    // its bytes still pass through the decoder and the archive hash.
    if (matches) {
      count_one();
      return {};
    }

    CALDERMOSS_TRY(parent_dir, walk.parent(parts, true));
    // Borrowed from the walk and good only until its next call. hard_link makes such calls, so
    // `dir` must not be used after it.
    int dir = *parent_dir;
    std::string name(parts.back());
    // The walk holds only the parent chain, so removing the target closes nothing it keeps.
    CALDERMOSS_CHECK_MAP(remove_entry_at(dir, name.c_str()),
                         [](RuntimeSetupError) { return codes::io_failed; });

    // libarchive reports a hard link separately from the file type, so it is tested before the
    // type is relied on.
    bool hard = archive_entry_hardlink(entry) != nullptr;
    auto type = archive_entry_filetype(entry);
    if (is_symlink(record)) {
      if (hard || type != AE_IFLNK)
        return std::unexpected(codes::archive_entry_type_invalid);
      auto target = entry_text(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
      // The comparison uses same_path, but the link is created with the archive's own spelling of
      // the target.
      if (!target || target->empty() || !same_path(*target, record.target.value_or("")))
        return std::unexpected(codes::archive_path_invalid);
      if (::symlinkat(target->c_str(), dir, name.c_str()) != 0)
        return std::unexpected(codes::archive_extract_failed);
    } else if (is_regular(record) && hard) {
      CALDERMOSS_CHECK(hard_link(entry, record, parts));
    } else if (is_regular(record) && type == AE_IFREG) {
      // A negative size must be caught before the cast below, where -1 would become
      // 18446744073709551615.
      if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
        return std::unexpected(codes::archive_invalid);
      if (static_cast<std::uint64_t>(archive_entry_size(entry)) != record.bytes)
        return std::unexpected(codes::archive_entry_type_invalid);
      CALDERMOSS_CHECK(write_regular(reader, entry, dir, name));
    } else {
      return std::unexpected(codes::archive_entry_type_invalid);
    }
    count_one();
    return {};
  }
};

Result<void> extract_open(UniqueFd file, std::uint64_t file_bytes,
                          const std::filesystem::path& destination,
                          const contracts::RuntimeBundleManifest& manifest, const StopSignal& stop,
                          bool check_digest, const std::function<void(double)>* progress) {
  CALDERMOSS_CHECK(stop.check());
  UniqueFd root;
  if (const auto at = data_folder::below(destination)) {
    // In the data folder this process holds, by its descriptor: a folder moved away is never
    // made again at its old path.
    auto made = data_folder::make_below(at->folder, at->rest);
    if (!made)
      return std::unexpected(codes::io_failed);
    root = std::move(*made);
  } else {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    if (ec)
      return std::unexpected(codes::io_failed);
    CALDERMOSS_TRY_ASSIGN(root, open_real_directory(AT_FDCWD, destination.c_str()));
  }
  CALDERMOSS_TRY(inventory, runtime_inventory(manifest.components));

  // Aggregate initialisation: the values follow the member order of Extraction, so reordering its
  // members means reordering these.
  Extraction run{manifest,
                 stop,
                 check_digest,
                 progress,
                 std::move(inventory),
                 {},
                 {},
                 0,
                 DirectoryWalk(std::move(root)),
                 {}};
  for (const auto& component : manifest.components)
    run.roots.push_back(component.root);

  ArchiveDigestReader source(std::move(file), stop);
  std::unique_ptr<Decoder> decoder;
  const std::string& name = manifest.archive.file_name;
  // The manifest's file name picks the decoder, not the content. Another ending is
  // archive_invalid, which makes extract() remove the destination.
  if (name.ends_with(".tar.zst")) {
    auto zstd = std::make_unique<ZstdDecoder>(source);
    if (!zstd->start())
      return std::unexpected(codes::archive_invalid);
    decoder = std::move(zstd);
  } else if (name.ends_with(".tar.gz")) {
    auto gzip = std::make_unique<GzipDecoder>(source);
    if (!gzip->start())
      return std::unexpected(codes::archive_invalid);
    decoder = std::move(gzip);
  } else {
    return std::unexpected(codes::archive_invalid);
  }

  // The reader uses the feed, the feed the decoder and the decoder the source. Declared in this
  // order, they are destroyed in reverse, so nothing outlives what it points to.
  Feed feed{decoder.get(), std::vector<std::byte>(256 * 1024)};
  std::unique_ptr<struct archive, ArchiveFree> reader(archive_read_new());
  // Only the tar format is enabled and no decompression filter, since the Decoder has already done
  // that work.
  if (!reader || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open(reader.get(), &feed, nullptr, feed_read, nullptr) != ARCHIVE_OK)
    return std::unexpected(codes::archive_extract_failed);

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF)
      break;
    if (rc < ARCHIVE_WARN)
      return std::unexpected(codes::archive_extract_failed);
    CALDERMOSS_CHECK(stop.check());
    CALDERMOSS_CHECK(run.entry(reader.get(), entry));
  }
  // Entries found in place count as well as written ones, so equality means the whole inventory
  // was covered.
  if (run.counted != run.inventory.size())
    return std::unexpected(codes::archive_incomplete);

  // libarchive may stop at the tar end marker. Reading on makes the decoder reach the real end of
  // its stream, where truncation or a bad gzip trailer shows. The drain then takes the remaining
  // file bytes, and only after that is the digest complete.
  std::array<std::byte, 64 * 1024> rest{};
  for (;;) {
    auto n = decoder->read(rest);
    if (!n)
      return std::unexpected(codes::archive_invalid);
    if (*n == 0)
      break;
  }
  if (!source.drain())
    return std::unexpected(codes::archive_invalid);
  return source.verify(file_bytes, manifest.archive.sha256);
}

Result<void> extract(const std::filesystem::path& archive_path,
                     const std::filesystem::path& destination,
                     const contracts::RuntimeBundleManifest& manifest, std::stop_token cancelled,
                     std::optional<async_runtime::Deadline> deadline, bool check_digest,
                     const std::function<void(double)>* progress) {
  struct stat st {};
  // lstat refuses a symlink as the archive, and a wrong size ends the call before the destination
  // is touched. The measured size is later compared with the bytes actually read.
  if (::lstat(archive_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != manifest.archive.compressed_bytes)
    return std::unexpected(codes::archive_invalid);
  UniqueFd file(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return std::unexpected(codes::archive_invalid);

  StopSignal stop{cancelled, deadline};
  auto outcome = extract_open(std::move(file), static_cast<std::uint64_t>(st.st_size), destination,
                              manifest, stop, check_digest, progress);
  // A late cancellation or deadline wins over whatever happened, success included.
  CALDERMOSS_CHECK(stop.check());
  // Only archive_invalid discards the destination, as its content then comes from an archive that
  // didn't prove genuine. After other errors, a cancellation or a deadline the partial tree stays
  // and can be resumed.
  if (!outcome && outcome.error() == codes::archive_invalid) {
    struct stat dest {};
    auto target = destination.lexically_normal();
    // A trailing slash leaves an empty file name: "staging/v1/" becomes "staging/v1", which splits
    // into parent "staging" and name "v1". A bare "v1" gets "." as its parent.
    if (!target.has_filename())
      target = target.parent_path();
    if (::lstat(target.c_str(), &dest) == 0) {
      auto parent = target.parent_path();
      if (parent.empty())
        parent = ".";
      auto dir = open_real_directory(AT_FDCWD, parent.c_str());
      // If the removal fails, io_failed replaces archive_invalid, telling the caller that the tree
      // may still be there.
      if (!dir || !remove_entry_at(dir->get(), target.filename().c_str()))
        return std::unexpected(codes::io_failed);
    }
  }
  return outcome;
}

}  // namespace

Result<bool> installed_entry_matches(const std::filesystem::path& root, std::string_view relative,
                                     const RuntimeFile& record, bool check_digest) {
  // A root that can't be opened is a mismatch, not an error.
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return false;
  DirectoryWalk walk(std::move(fd));
  // The empty StopSignal never fires, so hashing a large file here can't be interrupted.
  return matches_in_walk(walk, walk_parts(relative), record, check_digest, StopSignal{});
}

Result<void> extract_runtime_archive_until(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination,
                                           const contracts::RuntimeBundleManifest& manifest,
                                           std::stop_token cancelled,
                                           std::optional<async_runtime::Deadline> deadline) {
  return extract(archive, destination, manifest, cancelled, deadline, true, nullptr);
}

Result<void> extract_runtime_archive_until(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination,
                                           const contracts::RuntimeBundleManifest& manifest,
                                           std::stop_token cancelled,
                                           std::optional<async_runtime::Deadline> deadline,
                                           bool check_digest,
                                           const std::function<void(double)>& progress) {
  // Passing the address is fine because extraction finishes before this call returns.
  return extract(archive, destination, manifest, cancelled, deadline, check_digest, &progress);
}

Result<std::uint64_t> available_disk_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0)
    return std::unexpected(codes::disk_check_failed);
  std::uint64_t fragment = st.f_frsize;
  std::uint64_t blocks = st.f_bavail;
  // The division tests for overflow without multiplying, and the zero test protects the division.
  // 1,000,000 free blocks of 4096 bytes give 4,096,000,000; a product beyond 64 bits is reported
  // as the maximum.
  if (fragment != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / fragment)
    return std::numeric_limits<std::uint64_t>::max();
  return fragment * blocks;
}

}  // namespace caldermoss::runtime::archive
