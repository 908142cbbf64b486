/*
 * Builds fingerprints of objects on disk from stat results and carries them to and from JSON.
 * Looking at a path and looking at an open handle both end in `from_stat`, so the two results can
 * be compared field by field. Writing and reading share the one field table `kIdentity`, which
 * keeps both directions in step, whether the identity stands alone as text or is embedded in a
 * larger record.
 */
#include "file_access/identity.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"

namespace caldermoss::file_access {
namespace {

namespace record = json::record;

// `[seconds, nanoseconds]`.
struct Time {
  using type = Timestamp;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    // Indexing parts[0] and parts[1] below relies on exactly two elements, so [5] and [5, 0, 1]
    // stop here. A value that is no array at all is left to the list reader.
    if (v.is_array() && v.size() != 2)
      return std::unexpected(
          json::ReadError::invalid(std::string(path), "expected [seconds, nanoseconds]"));
    CALDERMOSS_TRY(parts, record::List<record::Int<std::int64_t>>::read(v, path));
    return Timestamp{parts[0], parts[1]};
  }
  static void write(const type& time, json::Value& out) { out = {time.seconds, time.nanoseconds}; }
};

// The sixteen bytes of a Windows file id.
struct WindowsFileId {
  using type = std::array<std::uint8_t, 16>;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    // The copy below has no bound of its own: a 17th element would be written past the end of the
    // array, and a short list would leave zeros that look like part of an id.
    if (v.is_array() && v.size() != 16)
      return std::unexpected(json::ReadError::invalid(std::string(path), "expected 16 bytes"));
    CALDERMOSS_TRY(bytes, record::List<record::Int<std::uint8_t>>::read(v, path));
    type out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  static void write(const type& bytes, json::Value& out) {
    out = json::Value::array();
    for (auto b : bytes)
      out.push_back(b);
  }
};

// A member added to FileIdentity needs an entry here as well. Equality compares all members, so
// one left out would come back at its default and the identity read would no longer equal the one
// written.
constexpr auto kIdentity = record::fields<FileIdentity>(
    record::Options{.array_form = false, .located = true},
    record::required<record::U64>("device", &FileIdentity::device),
    record::required<record::U64>("inode", &FileIdentity::inode),
    record::required<record::U64>("bytes", &FileIdentity::bytes),
    record::required<record::Int<std::uint32_t>>("mode", &FileIdentity::mode),
    record::required<Time>("modified", &FileIdentity::modified),
    record::required<Time>("changed", &FileIdentity::changed),
    record::optional<WindowsFileId>("windows_file_id", &FileIdentity::windows_file_id));

}  // namespace

// `windows_file_id` stays empty here, so it never tells two examined objects apart; against a
// recorded identity that carries one, the comparison fails.
FileIdentity FileIdentity::from_stat(const struct stat& st) {
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.bytes = static_cast<std::uint64_t>(st.st_size);
  id.mode = static_cast<std::uint32_t>(st.st_mode);
  id.modified = {static_cast<std::int64_t>(st.st_mtim.tv_sec),
                 static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  id.changed = {static_cast<std::int64_t>(st.st_ctim.tv_sec),
                static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
  return id;
}

// `mode` keeps the file type together with the permissions, as stat gives it: 040700 is a
// directory with permissions 0700.
bool FileIdentity::is_directory() const {
  return S_ISDIR(static_cast<mode_t>(mode));
}
bool FileIdentity::is_regular() const {
  return S_ISREG(static_cast<mode_t>(mode));
}
bool FileIdentity::is_link() const {
  return S_ISLNK(static_cast<mode_t>(mode));
}

// The whole mode counts, permissions included: after a chmod from 0700 to 0750 the directory is no
// longer recognised.
bool same_directory(const FileIdentity& held, const FileIdentity& now) {
  return held.device == now.device && held.inode == now.inode && held.mode == now.mode &&
         held.windows_file_id == now.windows_file_id;
}

std::expected<FileIdentity, Fault> FileIdentity::at(const std::filesystem::path& path) {
  struct stat st {};
  // Any failure, a missing path included, counts as a change of the source; the errno is not
  // passed on.
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(faults::source_changed());
  return from_stat(st);
}

std::expected<FileIdentity, Fault> FileIdentity::of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(faults::source_changed());
  return from_stat(st);
}

void to_json(nlohmann::ordered_json& out, const FileIdentity& identity) {
  record::write(kIdentity, identity, out);
}

std::string write_file_identity(const FileIdentity& identity) {
  nlohmann::ordered_json value;
  to_json(value, identity);
  return value.dump();  // numbers only: nothing that can fail to serialise
}

std::expected<FileIdentity, json::ReadError> file_identity_from_json(
    const nlohmann::ordered_json& value, std::string_view path) {
  return record::Of<kIdentity>::read(value, path);
}

std::expected<FileIdentity, json::ReadError> read_file_identity(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return file_identity_from_json(value);
}

}  // namespace caldermoss::file_access
