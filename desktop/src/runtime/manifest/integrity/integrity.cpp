/*
 * Compares a runtime tree on disk with the inventory built from its manifest's components, in two
 * passes: one over the listed entries, then a walk of the disk for entries that are not listed.
 * Two kinds of bad outcome are kept apart: a difference is the value false, while a wrong file
 * type, an escaping link or a failed system call is an error code. Nothing is remembered between
 * calls, and both passes check the stop signal again at each entry. The path guards at the end
 * refuse links among an entry's ancestors, and the walk uses the directory guard as well.
 */
#include "runtime/manifest/integrity/integrity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "data_folder/data_folder.hpp"
#include "result/try.hpp"
#include "runtime/archive/tree.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::runtime::integrity {

namespace fs = std::filesystem;
namespace codes = error::codes;
using archive::StopSignal;
using contracts::RuntimeFile;

namespace {

// Copies of a std::stop_token share one stop state, so callers can pass `cancelled` on again after
// building a signal from it.
StopSignal stop_of(std::stop_token cancelled, const async_runtime::Deadline& deadline) {
  return StopSignal{std::move(cancelled), deadline};
}

// The canonical form of `path`, or the errno of the failure.
std::expected<std::string, int> resolve(const fs::path& path) {
  // realpath allocates its result with malloc when the buffer argument is null, hence std::free as
  // the deleter.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return std::unexpected(errno);
  return std::string(resolved.get());
}

Result<std::string> read_link(const fs::path& path) {
  std::string target(PATH_MAX, '\0');
  // readlink adds no terminator and cuts a long target off without an error, so a count equal to
  // the buffer size may mean a truncated target and is refused.
  ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size())
    return std::unexpected(codes::io_failed);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

// One execute bit for owner, group or others is enough: 0744 & 0111 is 0100, so true, while 0644
// gives 0.
bool executable(const struct stat& st) {
  return (st.st_mode & 0111) != 0;
}

// One listed entry: true when it matches, false for a difference.
Result<bool> entry_matches(const fs::path& root, const std::string& canonical_root,
                           const RuntimeFile& record, const StopSignal& stop) {
  CALDERMOSS_CHECK(stop.check());
  // The ancestors are checked first because the lstat below refuses to follow only the last
  // component; a link higher up would lead it elsewhere unnoticed.
  CALDERMOSS_TRY(full, optional_entry(root, record.path));
  if (!full)
    return false;
  struct stat st {};
  if (::lstat(full->c_str(), &st) != 0) {
    if (errno == ENOENT)
      return false;
    return std::unexpected(codes::io_failed);
  }
  if (archive::is_regular(record)) {
    if (!S_ISREG(st.st_mode))
      return std::unexpected(codes::path_invalid);
    // Size and mode are known from the lstat already done, so a file that differs in either is not
    // opened or hashed.
    if (static_cast<std::uint64_t>(st.st_size) != record.bytes ||
        executable(st) != record.executable)
      return false;
    CALDERMOSS_TRY(digest, hash_checked(*full, stop.cancelled, *stop.deadline));
    if (digest != record.sha256)
      return false;
  } else if (archive::is_symlink(record)) {
    if (!S_ISLNK(st.st_mode))
      return std::unexpected(codes::path_invalid);
    CALDERMOSS_TRY(target, read_link(*full));
    if (!archive::same_path(target, record.target.value_or("")))
      return std::unexpected(codes::path_invalid);
  } else {
    return std::unexpected(codes::path_invalid);
  }
  // An entry of the right type can still lead elsewhere through a chain of links, so its fully
  // resolved path must also lie within the resolved root.
  auto resolved = resolve(*full);
  if (!resolved) {
    // The link itself is as listed but what it leads to is absent, which counts as a difference
    // and not as a failure.
    if (resolved.error() == ENOENT && archive::is_symlink(record))
      return false;
    return std::unexpected(codes::io_failed);
  }
  if (!archive::path_within(*resolved, canonical_root))
    return std::unexpected(codes::path_invalid);
  return true;
}

}  // namespace

Result<bool> matches_payload(const fs::path& root, const contracts::RuntimeBundleManifest& manifest,
                             std::stop_token cancelled, const async_runtime::Deadline& deadline) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0)
    return std::unexpected(codes::io_failed);
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(codes::path_invalid);
  // Entries are compared in resolved form, so the root must be too: if /data is a link to /mnt/d,
  // the root /data/rt becomes /mnt/d/rt and its entries resolve beneath that.
  auto canonical_root = resolve(root);
  if (!canonical_root)
    return std::unexpected(codes::io_failed);
  CALDERMOSS_TRY(inventory, archive::runtime_inventory(manifest.components));
  auto stop = stop_of(cancelled, deadline);
  bool match = true;
  for (const auto& [key, record] : inventory) {
    CALDERMOSS_TRY(same, entry_matches(root, *canonical_root, record, stop));
    // The loop goes on after a difference, so that an error in a later entry is still found and
    // returned in its place.
    match = match && same;
  }
  CALDERMOSS_CHECK(verify_unexpected_entries(root, manifest.environment.cache_roots, inventory,
                                             cancelled, deadline));
  return match;
}

Result<void> verify_installed(const fs::path& root,
                              const contracts::RuntimeBundleManifest& manifest,
                              std::stop_token cancelled, const async_runtime::Deadline& deadline) {
  CALDERMOSS_TRY(match, matches_payload(root, manifest, cancelled, deadline));
  if (!match)
    return std::unexpected(codes::active_integrity_failed);
  return {};
}

Result<void> validate_partial_paths(const fs::path& root,
                                    const contracts::RuntimeBundleManifest& manifest,
                                    std::stop_token cancelled,
                                    const async_runtime::Deadline& deadline) {
  CALDERMOSS_TRY(inventory, archive::runtime_inventory(manifest.components));
  auto stop = stop_of(cancelled, deadline);
  for (const auto& [key, record] : inventory) {
    CALDERMOSS_CHECK(stop.check());
    fs::path full = root / record.path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT)
        continue;
      return std::unexpected(codes::io_failed);
    }
    // Only links are judged here. A regular file passes whatever its size or content, since an
    // interrupted extraction may have left it half written.
    if (!S_ISLNK(st.st_mode))
      continue;
    if (!archive::is_symlink(record))
      return std::unexpected(codes::path_invalid);
    CALDERMOSS_TRY(target, read_link(full));
    if (!archive::same_path(target, record.target.value_or("")))
      return std::unexpected(codes::path_invalid);
  }
  return verify_unexpected_entries(root, manifest.environment.cache_roots, inventory, cancelled,
                                   deadline);
}

Result<void> verify_unexpected_entries(const fs::path& root,
                                       const std::vector<std::string>& cache_roots,
                                       const archive::Inventory& inventory,
                                       std::stop_token cancelled,
                                       const async_runtime::Deadline& deadline) {
  auto stop = stop_of(cancelled, deadline);
  std::vector<fs::path> stack{root};
  while (!stack.empty()) {
    fs::path directory = std::move(stack.back());
    stack.pop_back();
    CALDERMOSS_CHECK(stop.check());
    // Checked when taken off the stack, because a directory may have been replaced by a link while
    // it waited, and directory_iterator would follow that link.
    CALDERMOSS_CHECK(real_directory(directory));
    std::error_code ec;
    fs::directory_iterator it(directory, ec);
    if (ec)
      return std::unexpected(codes::io_failed);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec)
        return std::unexpected(codes::io_failed);
      CALDERMOSS_CHECK(stop.check());
      fs::path relative = it->path().lexically_relative(root);
      std::string text = relative.generic_string();
      if (relative.empty() || !archive::is_confined_relative(text))
        return std::unexpected(codes::path_invalid);
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0)
        return std::unexpected(codes::io_failed);
      // Directories are walked and not reported. lstat describes a link as a link, so one that
      // points to a directory does not get here and is not descended into.
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
        continue;
      }
      if (inventory.contains(archive::path_key(text)))
        continue;
      // Only regular files get the two exemptions; an unlisted link beneath a cache root is still
      // refused. `text` is relative to the root, so the manifest's name inside a subfolder does
      // not match.
      if (S_ISREG(st.st_mode)) {
        if (text == kManifestFileName)
          continue;
        bool cached = false;
        for (const auto& cache : cache_roots)
          cached = cached || archive::path_within(text, cache);
        if (cached)
          continue;
      }
      return std::unexpected(codes::payload_entry_unexpected);
    }
    // A failed increment makes the iterator equal to the end, which leaves the loop before the
    // check inside it runs. Without this one, a partly read directory would pass as complete.
    if (ec)
      return std::unexpected(codes::io_failed);
  }
  return {};
}

Result<std::string> hash_checked(const fs::path& path, std::stop_token cancelled,
                                 const async_runtime::Deadline& deadline) {
  // The path may have changed since the caller examined it: O_NOFOLLOW makes the open fail on a
  // link, and O_NONBLOCK keeps it from waiting on a named pipe.
  unique_fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    return std::unexpected(codes::io_failed);
  return archive::hash_open_file(fd.get(), stop_of(cancelled, deadline));
}

Result<std::optional<fs::path>> optional_entry(const fs::path& root, std::string_view relative) {
  if (!archive::is_confined_relative(relative))
    return std::unexpected(codes::path_invalid);
  CALDERMOSS_CHECK(real_directory(root));
  auto parts = archive::walk_parts(relative);
  fs::path ancestor = root;
  // Stops one short of the end: for "lib/python/a.so" it examines lib and lib/python, and leaves
  // a.so to the caller.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    ancestor /= std::string(parts[i]);
    struct stat st {};
    if (::lstat(ancestor.c_str(), &st) != 0) {
      if (errno == ENOENT)
        return std::optional<fs::path>();
      return std::unexpected(codes::io_failed);
    }
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(codes::path_invalid);
  }
  return std::optional<fs::path>(root / std::string(relative));
}

Result<fs::path> confined_entry(const fs::path& root, std::string_view relative) {
  CALDERMOSS_TRY(entry, optional_entry(root, relative));
  if (!entry)
    return std::unexpected(codes::io_failed);
  return *entry;
}

Result<void> real_directory(const fs::path& path) {
  // In the data folder this copy holds, for a path of it: a folder at the path now is another's.
  const auto st = data_folder::status(path);
  if (!st)
    return std::unexpected(codes::io_failed);
  if (!S_ISDIR(st->st_mode))
    return std::unexpected(codes::path_invalid);
  return {};
}

}  // namespace caldermoss::runtime::integrity
