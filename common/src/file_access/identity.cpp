#include "file_access/identity.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "result/try.hpp"

namespace caldermoss::file_access {
namespace {

std::expected<Timestamp, json::ReadError> read_timestamp(json::ObjectReader& r,
                                                         std::string_view name) {
  CALDERMOSS_TRY(array, r.array(name));
  if (array.size() != 2) {
    return std::unexpected(
        json::ReadError::invalid(r.member_path(name), "expected [seconds, nanoseconds]"));
  }
  CALDERMOSS_TRY(seconds, array.i64(0));
  CALDERMOSS_TRY(nanos, array.i64(1));
  return Timestamp{seconds, nanos};
}

}  // namespace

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

bool FileIdentity::is_directory() const {
  return S_ISDIR(static_cast<mode_t>(mode));
}
bool FileIdentity::is_regular() const {
  return S_ISREG(static_cast<mode_t>(mode));
}
bool FileIdentity::is_link() const {
  return S_ISLNK(static_cast<mode_t>(mode));
}

std::expected<FileIdentity, Fault> FileIdentity::at(const std::filesystem::path& path) {
  struct stat st {};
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
  out = nlohmann::ordered_json::object();
  out["device"] = identity.device;
  out["inode"] = identity.inode;
  out["bytes"] = identity.bytes;
  out["mode"] = identity.mode;
  out["modified"] = {identity.modified.seconds, identity.modified.nanoseconds};
  out["changed"] = {identity.changed.seconds, identity.changed.nanoseconds};
  if (identity.windows_file_id) {
    auto bytes = nlohmann::ordered_json::array();
    for (auto b : *identity.windows_file_id)
      bytes.push_back(b);
    out["windows_file_id"] = std::move(bytes);
  }
}

std::string write_file_identity(const FileIdentity& identity) {
  nlohmann::ordered_json value;
  to_json(value, identity);
  return value.dump();  // numbers only: nothing that can fail to serialise
}

std::expected<FileIdentity, json::ReadError> file_identity_from_json(
    const nlohmann::ordered_json& value, std::string_view path) {
  CALDERMOSS_TRY(r,
                 json::ObjectReader::over(value, json::UnknownMembers::reject, std::string(path)));
  FileIdentity id;
  CALDERMOSS_TRY(device, r.u64("device"));
  CALDERMOSS_TRY(inode, r.u64("inode"));
  CALDERMOSS_TRY(bytes, r.u64("bytes"));
  CALDERMOSS_TRY(mode, r.integer<std::uint32_t>("mode"));
  CALDERMOSS_TRY(modified, read_timestamp(r, "modified"));
  CALDERMOSS_TRY(changed, read_timestamp(r, "changed"));
  CALDERMOSS_TRY(windows, r.optional_array("windows_file_id"));
  if (windows) {
    if (windows->size() != 16) {
      return std::unexpected(
          json::ReadError::invalid(r.member_path("windows_file_id"), "expected 16 bytes"));
    }
    std::array<std::uint8_t, 16> raw{};
    for (std::size_t i = 0; i < 16; ++i) {
      CALDERMOSS_TRY(b, json::as_integer<std::uint8_t>((*windows)[i], windows->element_path(i)));
      raw[i] = b;
    }
    id.windows_file_id = raw;
  }
  CALDERMOSS_CHECK(r.finish());
  id.device = device;
  id.inode = inode;
  id.bytes = bytes;
  id.mode = mode;
  id.modified = modified;
  id.changed = changed;
  return id;
}

std::expected<FileIdentity, json::ReadError> read_file_identity(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return file_identity_from_json(value);
}

}  // namespace caldermoss::file_access
