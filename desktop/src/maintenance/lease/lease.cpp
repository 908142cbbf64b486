#include "maintenance/lease/lease.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "admission/admission.hpp"
#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "owned_files/owned_files.hpp"
#include "process_table/process_table.hpp"
#include "result/try.hpp"
#include "unix_socket/claim_record.hpp"
#include "unix_socket/instance_claim.hpp"

namespace caldermoss::maintenance {

LibraryLock& LibraryLock::operator=(LibraryLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void LibraryLock::release() noexcept {
  if (!fd_)
    return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

namespace lease {
namespace {

namespace vault_fs = secret_vault::filesystem;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

int try_lock(int fd, int operation) {
  int rc = 0;
  do {
    rc = ::flock(fd, operation | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// The locks the kernel lists for the file at `path`, by the process each names (0 for none).
std::vector<pid_t> locks_on(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  return process_table::file_locks(st.st_dev, st.st_ino);
}

// The writer record must not name a process that is still there.
std::expected<void, std::string> no_live_writer(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kWriterRecordName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return {};
    return fail(texts::kCleanup);
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return fail(texts::kUnexpectedEntry);
  if (st.st_size > static_cast<off_t>(kWriterRecordCap))
    return fail(texts::kSaving);

  unique_fd::UniqueFd dir(
      ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return fail(texts::kCleanup);
  auto bytes = owned_files::read_capped(dir.get(), kWriterRecordName, kWriterRecordCap,
                                        owned_files::Ownership::any);
  if (!bytes) {
    if (bytes.error().kind == owned_files::FileErrorKind::too_large)
      return fail(texts::kSaving);
    return fail(texts::kCleanup);
  }
  CALDERMOSS_TRY(writer, read_writer(*bytes));
  // A record left by a writer that died is stale and stays where it is.
  if (admission::process_is_gone(static_cast<std::int32_t>(writer.pid)))
    return {};
  return fail(texts::kSaving);
}

// The entry itself, never what a link names; a folder goes whole.
void remove_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return;
  if (S_ISDIR(st.st_mode))
    (void)files::remove(path);
  else
    (void)::unlink(path.c_str());
}

std::expected<std::vector<std::string>, std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec)
    return fail(texts::kCleanup);
  std::sort(names.begin(), names.end());
  return names;
}

constexpr std::string_view kAsideMark = ".uninstalled-";

// The name an uninstall moves `data_dir` aside to; the number only keeps two uninstalls' names
// apart, it names no process to ask.
std::string aside_name(const std::filesystem::path& data_dir, pid_t pid) {
  return "." + data_dir.filename().string() + std::string(kAsideMark) + std::to_string(pid);
}

bool aside_shaped(std::string_view name, const std::filesystem::path& data_dir) {
  const std::string prefix = "." + data_dir.filename().string() + std::string(kAsideMark);
  if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 10)
    return false;
  return std::ranges::all_of(name.substr(prefix.size()),
                             [](char c) { return c >= '0' && c <= '9'; });
}

// One folder moved aside, removed when nothing but its own uninstall's lock is in it and no
// process holds that lock: the uninstall that made it holds it until its very end.
bool remove_aside(int parent, const std::string& name) {
  const uid_t self = ::geteuid();
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != self)
    return false;
  const unique_fd::UniqueFd dir(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!dir || ::fstat(dir.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino)
    return false;
  // A folder that cannot be listed looks empty here, and its removal below fails if it is not.
  const std::vector<std::string> inside = owned_files::names_in(dir.get());
  const std::string lock_name(kLibraryLockName);
  if (inside.size() > 1 || (inside.size() == 1 && inside.front() != lock_name))
    return false;
  if (!inside.empty()) {
    const unique_fd::UniqueFd lock(
        ::openat(dir.get(), lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat ls {};
    if (!lock || ::fstat(lock.get(), &ls) != 0 || !S_ISREG(ls.st_mode) || ls.st_uid != self ||
        ls.st_nlink != 1)
      return false;
    // Held: the uninstall that moved the folder aside still runs, and removes it itself.
    if (try_lock(lock.get(), LOCK_EX) != 0)
      return false;
    if (::unlinkat(dir.get(), lock_name.c_str(), 0) != 0 && errno != ENOENT)
      return false;
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

std::vector<std::filesystem::path> sweep_interrupted_uninstalls(
    const std::filesystem::path& data_dir) {
  std::vector<std::filesystem::path> removed;
  const std::filesystem::path above = data_dir.parent_path();
  const unique_fd::UniqueFd parent(
      ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // Only in a folder of this user's own.
  if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_uid != ::geteuid())
    return removed;
  for (const auto& name : owned_files::names_in(parent.get())) {
    if (!aside_shaped(name, data_dir) || !remove_aside(parent.get(), name))
      continue;
    removed.push_back(above / name);
    log::always("Removed {}, which an interrupted uninstall of Caldermoss left behind.",
                (above / name).string());
  }
  return removed;
}

namespace {

// Written by another process; what else it notes there is its own.
constexpr auto kWriter = json::record::fields<Writer>(
    json::record::Options{
        .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    json::record::required<json::record::Int<std::uint32_t>>("pid", &Writer::pid));

}  // namespace

std::expected<Writer, std::string> read_writer(std::string_view bytes) {
  auto writer = json::record::read_text(kWriter, bytes, {.max_bytes = kWriterRecordCap});
  if (!writer)
    return fail(texts::kSaving);
  return *writer;
}

std::optional<std::string> home_of_another_user(const std::filesystem::path& data_dir) {
  if (::geteuid() != 0)
    return std::nullopt;
  std::vector<std::filesystem::path> asked;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    asked.emplace_back(home);
  for (std::filesystem::path at = data_dir; at.is_absolute(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 || errno != ENOENT || at == at.parent_path()) {
      asked.push_back(at);
      break;
    }
  }
  for (const auto& path : asked) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_uid == 0)
      continue;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
      return std::string(found->pw_name);
    return fmt::format("the user with id {}", st.st_uid);
  }
  return std::nullopt;
}

std::expected<unique_fd::UniqueFd, std::string> lease(const std::filesystem::path& data_dir) {
  if (!data_dir.is_absolute())
    return fail(texts::kUnexpectedEntry);
  // Again when the folder went or moved while it was being opened (an uninstall's finish).
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st {};
    if (::lstat(data_dir.c_str(), &st) != 0) {
      if (errno != ENOENT)
        return fail(texts::kCleanup);
      std::error_code ec;
      std::filesystem::create_directories(data_dir.parent_path(), ec);
      // The data directory holds the vault and the application's records: owner-only.
      if (ec || (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST))
        return fail(texts::kCleanup);
      if (::lstat(data_dir.c_str(), &st) != 0)
        return fail(texts::kCleanup);
    }
    if (!S_ISDIR(st.st_mode))
      return fail(texts::kUnexpectedEntry);
    // Whose folder it is is learnt from the folder opened, and the lock is made through that very
    // folder: a start by another user (root with the user's HOME) leaves it as it was.
    const unique_fd::UniqueFd dir(
        ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      if (errno == ENOENT)
        continue;
      return fail(errno == ELOOP || errno == ENOTDIR ? texts::kUnexpectedEntry : texts::kCleanup);
    }
    if (::fstat(dir.get(), &st) != 0)
      return fail(texts::kCleanup);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      return fail(texts::kUnexpectedEntry);
    bool made = false;
    auto lock = owned_files::open_private_file(dir.get(), kLibraryLockName, true, &made);
    if (!lock) {
      if (lock.error().kind == owned_files::FileErrorKind::modes_not_kept)
        return fail(platform::detail::private_files_not_kept_text(data_dir));
      if (lock.error().kind != owned_files::FileErrorKind::create_failed)
        return fail(texts::kUnexpectedEntry);
      if (lock.error().os_error == ENOENT)
        continue;
      return fail(texts::kCleanup);
    }
    // A folder moved aside since it was opened is one an uninstall is removing: a lock made in
    // it would keep it, and holds nothing of the folder at this path.
    struct stat now {};
    if (::lstat(data_dir.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
      return std::move(*lock);
    if (made)
      (void)::unlinkat(dir.get(), std::string(kLibraryLockName).c_str(), 0);
  }
  return fail(texts::kCleanup);
}

std::string library_holder_text(const std::filesystem::path& data_dir) {
  // A maintenance run holds the vault's lock beside the library's for as long as it runs.
  if (!locks_on(data_dir / vault_fs::kLockFileName).empty())
    return std::string(texts::kSaving);
  // Named where it really is, as the claim's file is.
  std::error_code ec;
  auto real = std::filesystem::canonical(data_dir, ec);
  const auto file = (ec ? data_dir : real) / kLibraryLockName;
  std::optional<pid_t> holder;
  for (const pid_t pid : locks_on(file)) {
    if (pid != 0 && pid != ::getpid()) {
      holder = pid;
      break;
    }
  }
  return platform::detail::not_a_copy_text(file, holder);
}

std::expected<LibraryLock, std::string> application(const std::filesystem::path& data_dir,
                                                    std::chrono::milliseconds grace) {
  CALDERMOSS_TRY(fd, lease(data_dir));
  // Only maintenance holds the lock exclusively, and the utility's look at it lasts a moment.
  const auto until = std::chrono::steady_clock::now() + grace;
  for (int error = try_lock(fd.get(), LOCK_SH); error != 0; error = try_lock(fd.get(), LOCK_SH)) {
    if (error != EWOULDBLOCK)
      return fail(texts::kSaving);
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(library_holder_text(data_dir));  // `fd` closes the file
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return LibraryLock(std::move(fd));
}

std::expected<std::optional<LibraryLock>, std::string> try_exclusive(
    const std::filesystem::path& data_dir) {
  CALDERMOSS_TRY(fd, lease(data_dir));
  const int error = try_lock(fd.get(), LOCK_EX);
  if (error == EWOULDBLOCK)
    return std::nullopt;
  if (error != 0)
    return fail(texts::kCleanup);
  return LibraryLock(std::move(fd));
}

std::expected<Exclusive, std::string> exclusive(const std::filesystem::path& data_dir) {
  CALDERMOSS_TRY(library, try_exclusive(data_dir));
  if (!library)
    return fail(texts::kSaving);
  // From here on a failure drops `library` (and the vault lock once taken) on the way out.
  auto vault = vault_fs::VaultLock::acquire(data_dir);
  if (!vault)
    return fail(texts::kSaving);
  Exclusive held(std::move(*vault), std::move(*library));
  CALDERMOSS_CHECK(no_live_writer(data_dir));
  return held;
}

std::expected<std::vector<std::string>, std::string> finish_uninstall(
    const std::filesystem::path& data_dir, Exclusive held) {
  held.vault_.reset();
  CALDERMOSS_CHECK(files::remove(data_dir / vault_fs::kLockFileName));
  // What an earlier uninstall killed at this step left is removed with the rest.
  (void)sweep_interrupted_uninstalls(data_dir);
  // Gone while the library lock still keeps every start out. Whatever stands at the claim's name
  // (a file of another user, a link, a folder) is this folder's own entry; what cannot be removed
  // is told below with the rest.
  remove_entry(data_dir / platform::detail::kInstanceClaimName);
  CALDERMOSS_TRY(left, entries_of(data_dir));
  // A folder holding nothing but the lock is moved aside while the lock still keeps every start
  // out, so a start sees it held or sees no folder at all, never the emptied folder between the
  // lock's removal and the folder's: that start would make a new lock in it, and it would stay.
  std::filesystem::path removing = data_dir;
  if (left == std::vector<std::string>{std::string(kLibraryLockName)}) {
    const unique_fd::UniqueFd parent(
        ::open(data_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::string aside = aside_name(data_dir, ::getpid());
    if (parent) {
      auto moved = owned_files::rename_no_replace(parent.get(), data_dir.filename().native(),
                                                  parent.get(), aside);
      if (moved && *moved == owned_files::RenameOutcome::moved)
        removing = data_dir.parent_path() / aside;
    }
  }
  const auto lock_path = removing / kLibraryLockName;
  if (::unlink(lock_path.c_str()) != 0 && errno != ENOENT)
    return fail(texts::kCleanup);
  held.library_.release();
  for (int attempt = 0;; ++attempt) {
    if (::rmdir(removing.c_str()) == 0 || errno == ENOENT)
      return std::vector<std::string>{};
    if (errno != ENOTEMPTY && errno != EEXIST)
      return fail(texts::kCleanup);
    CALDERMOSS_TRY(stayed, entries_of(removing));
    // A start that took the claim just before it was removed puts the claim's file back, and
    // takes the claim again in whatever folder comes to the path: one in the folder moved aside
    // is no one's, and would keep that folder for good.
    const std::string claim_name(platform::detail::kInstanceClaimName);
    if (removing != data_dir && std::ranges::find(stayed, claim_name) != stayed.end()) {
      remove_entry(removing / claim_name);
      std::erase(stayed, claim_name);
    }
    // A start that opened the folder just before it was moved aside makes its lock in it, then
    // finds the folder gone from its path and leaves it: that lock is no one's to wait for.
    const bool stray_lock_only =
        stayed.empty() || stayed == std::vector<std::string>{std::string(kLibraryLockName)};
    if (removing == data_dir || attempt == 2 || !stray_lock_only)
      return stayed;
    if (stayed.empty())
      continue;  // that start took its lock away already
    const unique_fd::UniqueFd stray(
        ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!stray && errno == ENOENT)
      continue;  // that start took it away already
    if (!stray || try_lock(stray.get(), LOCK_EX) != 0 ||
        (::unlink(lock_path.c_str()) != 0 && errno != ENOENT))
      return stayed;
  }
}

}  // namespace lease
}  // namespace caldermoss::maintenance
