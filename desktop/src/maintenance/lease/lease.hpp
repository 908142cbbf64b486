#pragma once

// The leases on a data directory. Every running copy of the application holds `library.lock`
// shared for its whole life; a maintenance run holds it exclusively, then the vault's lock, and
// makes sure no database writer is alive. Every lock is only tried, never awaited, so maintenance
// meeting a running copy (or a copy meeting maintenance) fails at once with a message.
//
// Every failure is one of the fixed texts of files/messages.hpp.
//
// `library.lock`, empty, owner-only:
//   made by     the first lease on a folder of this user, through the folder's own handle
//   read by     every start (shared) and every maintenance run (exclusive): only its lock matters
//   removed by  an uninstall's finish, last, with its folder moved aside first when nothing else
//               stays, so no start makes it again in a folder on its way out
//   copy of the home, restore: taken as it is while it stays private; one that lost its mode
//               or owner is refused by every lease as an unexpected entry
//   another user's start or utility (root with the user's HOME): refused, nothing made
//   locked by another program (`flock`, a backup tool): a start and the utility say so, naming
//               the file and, where the kernel lists it, the holder's process
//   replaced under a running copy: the copy's lock stays on the file it opened, not the new one

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secret_vault/filesystem.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance {

inline constexpr std::string_view kLibraryLockName = "library.lock";

// The open `library.lock` while a lock is held on it. Releasing unlocks (a failure is ignored)
// and closes it.
class LibraryLock {
 public:
  LibraryLock() = default;
  explicit LibraryLock(unique_fd::UniqueFd fd) : fd_(std::move(fd)) {}
  LibraryLock(LibraryLock&& other) noexcept = default;
  LibraryLock& operator=(LibraryLock&& other) noexcept;
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  ~LibraryLock() { release(); }

  bool held() const { return static_cast<bool>(fd_); }
  void release() noexcept;
  // Holds the lock for the rest of the process: nothing here unlocks or closes it again, and the
  // kernel lets go of it when the process ends. Neither call can then wait, on a data folder
  // whose file system stopped answering, once the process is on its way out.
  void keep_until_process_ends() && noexcept { (void)fd_.release(); }

 private:
  unique_fd::UniqueFd fd_;
};

namespace lease {

inline constexpr std::string_view kWriterRecordName = "caldermoss.db.writer.lock";
inline constexpr std::size_t kWriterRecordCap = 4096;

// What the database writer leaves in the data directory: its process id.
struct Writer {
  std::uint32_t pid = 0;
};
// `pid` required and given once; other members are ignored.
std::expected<Writer, std::string> read_writer(std::string_view bytes);

// The whole maintenance lease: `library.lock` exclusive and the vault's lock. Dropping it
// releases the library lock first, then the vault's.
class Exclusive {
 public:
  Exclusive(Exclusive&&) noexcept = default;
  Exclusive& operator=(Exclusive&&) noexcept = default;
  ~Exclusive() = default;

 private:
  friend std::expected<Exclusive, std::string> exclusive(const std::filesystem::path&);
  friend std::expected<std::vector<std::string>, std::string> finish_uninstall(
      const std::filesystem::path&, Exclusive);
  Exclusive(secret_vault::filesystem::VaultLock vault, LibraryLock library)
      : vault_(std::move(vault)), library_(std::move(library)) {}

  // Declared in this order so that the library lock goes first.
  std::optional<secret_vault::filesystem::VaultLock> vault_;
  LibraryLock library_;
};

// Root may write anywhere: root whose home is another user's (`sudo -E`, `env -i HOME=...`) would
// make that user's folders root's and shut the user out. Asked before anything is made, of the
// home and of the nearest folder that is there on the way to `data_dir`: that user's name (or
// "the user with id N"), or nothing.
std::optional<std::string> home_of_another_user(const std::filesystem::path& data_dir);

// Makes sure `data_dir` (absolute) is a real directory of this user, creating it when absent,
// and opens its `library.lock` as a private file through it, creating it when needed. A folder
// of another owner is an unexpected entry, and nothing is made in it. No lock is taken yet.
std::expected<unique_fd::UniqueFd, std::string> lease(const std::filesystem::path& data_dir);

// Why `library.lock` is held against this process where no copy of the application holds it (a
// copy holds the folder's claim as well): a maintenance run, which holds the vault's lock too, is
// the saving text; anything else is another program, said as a lock of another program on the
// claim is, naming the file and, where the kernel tells it, the holder's process.
std::string library_holder_text(const std::filesystem::path& data_dir);

// The shared lock of a running copy. Held elsewhere exclusively past `grace` (the utility looks
// at it only for a moment): library_holder_text.
std::expected<LibraryLock, std::string> application(
    const std::filesystem::path& data_dir,
    std::chrono::milliseconds grace = std::chrono::seconds(3));

// The exclusive lock, or nothing when another process holds any lock on the file.
std::expected<std::optional<LibraryLock>, std::string> try_exclusive(
    const std::filesystem::path& data_dir);

// The whole maintenance lease, in order: library lock, vault lock, no live database writer.
std::expected<Exclusive, std::string> exclusive(const std::filesystem::path& data_dir);

// Removes the folders that an uninstall killed between moving `data_dir` aside and removing it
// left beside it (this user's, holding nothing but that uninstall's lock, which no process holds
// any more), saying each on standard error. One whose uninstall still runs holds its lock and is
// left to it. The paths removed.
std::vector<std::filesystem::path> sweep_interrupted_uninstalls(
    const std::filesystem::path& data_dir);

// At the very end of an uninstall: releases the vault lock, removes both lock files and the
// folder's claim, lets go of the library lock and removes `data_dir` when it is empty (moved
// aside first, while the lock still keeps starts out). The result is what stayed in it, by name
// and sorted: empty once the folder itself is gone.
std::expected<std::vector<std::string>, std::string> finish_uninstall(
    const std::filesystem::path& data_dir, Exclusive held);

}  // namespace lease
}  // namespace caldermoss::maintenance
