#pragma once

// Durable state kept as small JSON records, one per file, in directories only our user can read.
// A record is created once and never replaced: a later state gets a file of its own, so the
// application and its helper children can share a directory without locks. A path in the data
// folder this process holds is taken in the folder held, wherever it now is (held_entry.hpp).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "file_access/faults.hpp"
#include "json/strict_json.hpp"
#include "result/try.hpp"

namespace caldermoss::file_access::private_records {

inline constexpr std::uint64_t kMaxRecordBytes = 2097152;

struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const DirectoryIdentity&) const = default;
};

// A real directory (not a link) of the effective user, no group or other bits, whose canonical
// path is `path` itself.
std::expected<DirectoryIdentity, Fault> private_directory(const std::filesystem::path& path);
// One directory, mode 0700, parents not created; an existing entry fails.
std::expected<void, Fault> create_directory(const std::filesystem::path& path);
std::expected<void, Fault> sync_directory(const std::filesystem::path& path);
// Creates what is missing of `path`, each directory owner-only whatever the umask says.
std::expected<void, Fault> create_private_directories(const std::filesystem::path& path);

// The bytes of a record file: owner-only, regular, at most 2 MiB, not a link.
std::expected<std::string, Fault> read_record_bytes(const std::filesystem::path& directory,
                                                    std::string_view name);
// Publishes `bytes` as a new record file; fails when the name exists, leaving it untouched, and
// refuses more bytes than a read accepts.
std::expected<void, Fault> write_record_bytes(const std::filesystem::path& directory,
                                              std::string_view name, std::string_view bytes);

// A record type offers `static std::expected<T, json::ReadError> read(std::string_view)` and
// `std::expected<std::string, json::WriteError> write() const`.
template <class T>
concept Record = requires(const T& record, std::string_view text) {
  { T::read(text) } -> std::same_as<std::expected<T, json::ReadError>>;
  { record.write() } -> std::same_as<std::expected<std::string, json::WriteError>>;
};

template <Record T>
std::expected<T, Fault> read_record(const std::filesystem::path& directory, std::string_view name) {
  CALDERMOSS_TRY(bytes, read_record_bytes(directory, name));
  auto record = T::read(bytes);
  if (!record)
    return std::unexpected(faults::evidence_incomplete());
  return std::move(*record);
}

template <Record T>
std::expected<void, Fault> write_record_new(const std::filesystem::path& directory,
                                            std::string_view name, const T& record) {
  auto text = record.write();
  if (!text)
    return std::unexpected(faults::evidence_incomplete());
  return write_record_bytes(directory, name, *text);
}

}  // namespace caldermoss::file_access::private_records
