/*
 * Measures how many bytes the files in a gzip-compressed tar would take, without writing any of
 * them. expanded_bytes walks the entries with libarchive, checks path, type and size of each and
 * reads its data through to the end. It then has check_trailer inflate the archive a second time
 * to judge what follows the tar. Both passes share one Budget, so a cancel or the time limit ends
 * either of them. The archive must hold a single .app folder with everything inside it.
 */
#include "app_updates/installer_extraction/installer_extraction.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result/try.hpp"

namespace caldermoss::app_updates::installer_extraction {
namespace {

// Both passes work through buffers of this size, so memory use does not grow with the files, and
// cancellation is looked at once per piece.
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
  // Only one slash is dropped: "A.app/" gives one component, while "A.app//" still fails on its
  // empty last one.
  if (path.ends_with('/'))
    path.remove_suffix(1);
  if (path.empty() || path.front() == '/')
    return std::nullopt;
  std::vector<std::string_view> parts;
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == "..")
      return std::nullopt;
    // The parts are views into the caller's text and are valid only while it is.
    parts.push_back(part);
    if (slash == std::string_view::npos)
      break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The name needs something before the ending, so ".app" alone is refused.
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
      // The first component is the bundle itself and must stay. For a link in A.app/Contents,
      // "../b" leads to A.app/b and passes; "../../b" would remove A.app and is refused, even if
      // the rest led back in.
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

// The deadline is fixed at construction and covers the whole measurement, not each entry. The flag
// and the clock are held by reference and must outlive the object. A cancel is reported ahead of a
// passed deadline.
class Budget {
 public:
  Budget(const std::atomic<bool>& cancelled, const async_runtime::Clock& clock)
      : cancelled_(cancelled), clock_(clock), deadline_(clock.now() + kMeasureLimit) {}
  std::expected<void, UpdateError> check() const {
    if (cancelled_.load(std::memory_order_acquire))
      return fail(UpdateError::cancelled);
    if (clock_.now() >= deadline_)
      return fail(UpdateError::deadline_exceeded);
    return {};
  }

 private:
  const std::atomic<bool>& cancelled_;
  const async_runtime::Clock& clock_;
  async_runtime::TimePoint deadline_;
};

// What follows the tar's end in the decompressed stream must be zeros, and not much of them.
std::expected<void, UpdateError> check_trailer(std::span<const std::byte> archive,
                                               std::uint64_t consumed, const Budget& budget) {
  z_stream z{};
  // Adding 16 makes zlib accept only the gzip wrapper.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return fail(UpdateError::artifact_invalid);
  // Created only after inflateInit2 succeeded, so inflateEnd runs on an initialised stream on each
  // return below.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, &inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(archive.data()));
  z.avail_in = static_cast<uInt>(archive.size());
  std::array<unsigned char, kPiece> out{};
  std::uint64_t offset = 0;
  std::uint64_t trailing = 0;
  for (;;) {
    CALDERMOSS_CHECK(budget.check());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END)
      return fail(UpdateError::artifact_invalid);
    const std::size_t got = out.size() - z.avail_out;
    // offset counts decompressed bytes over all pieces. With consumed at 10240, bytes 0 to 10239
    // belong to the tar and are skipped; from 10240 on each must be zero, and at most
    // kMaxTrailingBytes of them may follow.
    for (std::size_t i = 0; i < got; ++i, ++offset) {
      if (offset < consumed)
        continue;
      if (out[i] != 0 || ++trailing > kMaxTrailingBytes)
        return fail(UpdateError::artifact_invalid);
    }
    if (rc == Z_STREAM_END)
      return {};
    // Without input or output the loop could not move on, so a stream that stops before its end is
    // refused.
    if (got == 0 && z.avail_in == 0)
      return fail(UpdateError::artifact_invalid);
  }
}

}  // namespace

// Returns the sum of the regular files' sizes; folders and links add nothing. The budget parameter
// is a limit in bytes, while limits holds the time limit and the cancel flag.
std::expected<std::uint64_t, UpdateError> expanded_bytes(std::span<const std::byte> archive,
                                                         const std::atomic<bool>& cancelled,
                                                         std::uint64_t budget,
                                                         const async_runtime::Clock& clock) {
  const Budget limits(cancelled, clock);
  std::unique_ptr<::archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader || archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK ||
      archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
      archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK)
    return fail(UpdateError::artifact_invalid);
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
    // Folders and links count as well, so an archive of many empty entries is bounded too.
    if (++entries > kMaxEntries)
      return fail(UpdateError::artifact_invalid);
    // libarchive also reads an uncompressed tar, so gzip has to be asked for; check_trailer can
    // inflate nothing else.
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
      return fail(UpdateError::artifact_invalid);

    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr)
      return fail(UpdateError::artifact_invalid);
    const auto parts = normal_components(raw);
    if (!parts || !bundle_name(parts->front()))
      return fail(UpdateError::artifact_invalid);
    // The name is copied because parts refers to the entry's own text, which the next header
    // replaces.
    if (!bundle)
      bundle = std::string(parts->front());
    else if (parts->front() != *bundle)
      return fail(UpdateError::artifact_invalid);

    const auto type = archive_entry_filetype(entry);
    const std::int64_t declared = archive_entry_size(entry);
    if (declared < 0 || archive_entry_hardlink(entry) != nullptr)
      return fail(UpdateError::artifact_invalid);
    // The bundle must be a folder. This also means that a link further down has at least one
    // folder component to start from.
    if (parts->size() == 1 && type != AE_IFDIR)
      return fail(UpdateError::artifact_invalid);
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
      // Written without adding, so that nothing wraps: the first test keeps budget - size from
      // going below zero. With a budget of 100 and a total of 70, a file of 30 fits exactly and
      // one of 40 is refused, as 70 is above 60.
      if (size > budget || total > budget - size)
        return fail(UpdateError::disk_insufficient);
      total += size;
    } else {
      return fail(UpdateError::artifact_invalid);
    }

    // The data is read and thrown away to prove that the declared size is real. Folders and links
    // declare 0, so they must carry no data.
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
    if (read != static_cast<std::uint64_t>(declared))
      return fail(UpdateError::artifact_invalid);
  }
  // An archive with only folders, links or empty files is refused as well.
  if (!bundle || total == 0)
    return fail(UpdateError::artifact_invalid);
  // Filter 0 counts decompressed bytes. It is read after the last entry, when the reader has gone
  // through the tar's end.
  const auto consumed = archive_filter_bytes(reader.get(), 0);
  if (consumed < 0)
    return fail(UpdateError::artifact_invalid);
  CALDERMOSS_CHECK(check_trailer(archive, static_cast<std::uint64_t>(consumed), limits));
  return total;
}

}  // namespace caldermoss::app_updates::installer_extraction
