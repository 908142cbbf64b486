#include "file_access/private_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "data_folder/data_folder.hpp"
#include "file_access/directory.hpp"
#include "file_access/held_entry.hpp"
#include "file_access/path.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"

namespace caldermoss::file_access::private_records {
namespace {

// A directory of the held data folder is opened through the folder held (no link on the way);
// any other as the caller's path always was, with `flags`.
UniqueFd open_directory(const std::filesystem::path& path, int flags) {
  if (!data_folder::below(path))
    return UniqueFd(::open(path.c_str(), flags));
  auto held = data_folder::open_folder(path);
  return held ? std::move(*held) : UniqueFd();
}

}  // namespace

std::expected<DirectoryIdentity, Fault> private_directory(const std::filesystem::path& path) {
  struct stat st {};
  // Examined in the held folder, whose walk follows no link, a path of it is canonical as written.
  const auto held = held_status(path);
  if (held) {
    if (!*held)
      return std::unexpected(held_walk_fault(held->error()));
    st = **held;
  } else if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(faults::access_denied());
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) {
    return std::unexpected(faults::unsafe_path());
  }
  if (!held) {
    auto canonical = canonicalize(path);
    if (!canonical || !same_components(*canonical, path))
      return std::unexpected(faults::unsafe_path());
  }
  return DirectoryIdentity{static_cast<std::uint64_t>(st.st_dev),
                           static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<void, Fault> create_directory(const std::filesystem::path& path) {
  int made = 0;
  if (auto held = held_entry(path))
    made = *held ? ::mkdirat((*held)->folder.get(), (*held)->name.c_str(), 0700) : -1;
  else
    made = ::mkdir(path.c_str(), 0700);
  if (made != 0)
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

std::expected<void, Fault> sync_directory(const std::filesystem::path& path) {
  UniqueFd fd = open_directory(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd)
    return std::unexpected(faults::evidence_incomplete());
  if (!owned_files::full_sync(fd.get()))
    return std::unexpected(faults::evidence_incomplete());
  return {};
}

std::expected<std::string, Fault> read_record_bytes(const std::filesystem::path& directory,
                                                    std::string_view name) {
  CALDERMOSS_TRY(checked, component(name));
  // The directory itself is the caller's to check; a link in its place still only leads to
  // files that pass the ownership test below.
  UniqueFd dir = open_directory(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir)
    return std::unexpected(faults::access_denied());
  auto bytes = owned_files::read_capped(dir.get(), checked, kMaxRecordBytes);
  if (bytes)
    return std::move(*bytes);
  using K = owned_files::FileErrorKind;
  switch (bytes.error().kind) {
    case K::not_owner_only:
      return std::unexpected(faults::unsafe_path());
    case K::not_regular:
    case K::too_large:
      return std::unexpected(faults::limit_exceeded());
    case K::size_changed:
      return std::unexpected(faults::source_changed());
    case K::invalid_name:
      return std::unexpected(faults::unsafe_path());
    default:
      return std::unexpected(faults::access_denied());
  }
}

std::expected<void, Fault> write_record_bytes(const std::filesystem::path& directory,
                                              std::string_view name, std::string_view bytes) {
  CALDERMOSS_TRY(checked, component(name));
  // A record the reader would refuse must never be published: it could not be replaced later.
  if (bytes.size() > kMaxRecordBytes)
    return std::unexpected(faults::limit_exceeded());
  CALDERMOSS_TRY(first, private_directory(directory));
  UniqueFd dir = open_directory(directory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (!dir)
    return std::unexpected(faults::access_denied());
  // The handle must be the directory we just checked, not one swapped in after the check.
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != first.device ||
      static_cast<std::uint64_t>(st.st_ino) != first.inode) {
    return std::unexpected(faults::source_changed());
  }
  auto staged = owned_files::StagedFile::write(
      dir.get(), std::as_bytes(std::span(bytes.data(), bytes.size())));
  if (!staged) {
    return std::unexpected(staged.error().kind == owned_files::FileErrorKind::create_failed ||
                                   staged.error().kind == owned_files::FileErrorKind::dup_failed
                               ? faults::access_denied()
                               : faults::evidence_incomplete());
  }
  CALDERMOSS_TRY(second, private_directory(directory));
  if (second != first)
    return std::unexpected(faults::source_changed());
  if (auto published = staged->publish(checked); !published) {
    return std::unexpected(faults::evidence_incomplete());
  }
  return {};
}

std::expected<void, Fault> create_private_directories(const std::filesystem::path& path) {
  // Made in the held folder: gone from its path, it is never made again there.
  if (data_folder::below(path)) {
    if (!data_folder::open_folder(path, /*make=*/true))
      return std::unexpected(faults::access_denied());
    return {};
  }
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found)
      break;
    missing.push_back(p);
    if (p == p.parent_path())
      break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST)
        continue;
      return std::unexpected(faults::access_denied());
    }
    if (::chmod(it->c_str(), 0700) != 0)
      return std::unexpected(faults::access_denied());
  }
  return {};
}

}  // namespace caldermoss::file_access::private_records
