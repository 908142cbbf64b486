/*
 * Replaces the installation with the contents of a signed archive, and clears away what an
 * interrupted install left behind. Update::install checks the signature first, unpacks into a
 * fresh directory beside the installation, exchanges the two names in one step, syncs the parent
 * directory and then deletes the old tree. Unpacking passes tar entries from libarchive's reader
 * to its disk writer, with the bundle's top folder cut from their paths. The installer and the
 * cleanup are tied together by the temporary name, so both build it through temporary_prefix.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "updater/updater.hpp"

namespace caldermoss::platform::updater {
namespace {

namespace fs = std::filesystem;

Error install_error(std::string detail) {
  return Error{ErrorKind::install_failed, std::move(detail)};
}

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// The entry's path below the bundle folder; empty for the folder itself, none when the entry
// is not inside the one bundle.
std::optional<std::string> inside_bundle(std::string_view path, std::string& bundle) {
  const auto slash = path.find('/');
  const std::string_view top = path.substr(0, slash);
  // The size test refuses a bare ".app", which has no name before its suffix.
  if (top.size() <= 4 || !top.ends_with(".app"))
    return std::nullopt;
  // The first entry fixes the bundle's name and a later entry under another top folder is refused.
  // "Foo.app/bin/app" sets bundle to "Foo.app" and gives "bin/app".
  if (bundle.empty())
    bundle = std::string(top);
  else if (top != bundle)
    return std::nullopt;
  if (slash == std::string_view::npos)
    return std::string();
  std::string rest(path.substr(slash + 1));
  // Without this, "Foo.app/bin/" would keep an empty last component, which the loop below refuses.
  while (rest.ends_with('/'))
    rest.pop_back();
  // Written below a path of our own, so every component must be a plain name.
  for (const auto& part : fs::path(rest))
    if (part.empty() || part == "." || part == ".." || part == "/")
      return std::nullopt;
  return rest;
}

std::expected<void, Error> unpack(std::span<const std::byte> bytes, const fs::path& into) {
  std::unique_ptr<archive, ReadDeleter> in(archive_read_new());
  std::unique_ptr<archive, WriteDeleter> out(archive_write_disk_new());
  if (!in || !out)
    return std::unexpected(install_error("libarchive did not start"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Besides restoring modes and times, the writer refuses ".." in a path and refuses to write
  // through a symbolic link, since a link unpacked earlier could otherwise redirect a later file.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_memory(in.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return std::unexpected(install_error("the archive does not open"));
  std::string bundle;
  bool any = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF)
      break;
    if (rc != ARCHIVE_OK)
      return std::unexpected(install_error("the archive does not read"));
    const char* name = archive_entry_pathname(entry);
    // A hard link names its target by archive path, and just the entry's own path is rewritten
    // below, so the target would not match the unpacked tree.
    if (name == nullptr || archive_entry_hardlink(entry) != nullptr)
      return std::unexpected(install_error("an entry the installer does not take"));
    const auto rest = inside_bundle(name, bundle);
    if (!rest)
      return std::unexpected(install_error("an entry outside the bundle"));
    // The top folder itself is not written: `into` already stands in its place.
    if (rest->empty())
      continue;
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return std::unexpected(install_error("an entry the installer does not take"));
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || *link == '\0' || *link == '/')
        return std::unexpected(install_error("a link that leaves the bundle"));
    }
    const std::string target = (into / *rest).string();
    archive_entry_set_pathname(entry, target.c_str());
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return std::unexpected(install_error(archive_error_string(out.get()) != nullptr
                                               ? archive_error_string(out.get())
                                               : "an entry could not be written"));
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Blocks carry their offset, so gaps in a sparse file are kept. An entry without data ends at
    // the first read.
    for (;;) {
      const int r = archive_read_data_block(in.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF)
        break;
      if (r != ARCHIVE_OK || archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return std::unexpected(install_error("a file could not be unpacked"));
    }
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return std::unexpected(install_error("a file could not be finished"));
    // Reached for entries below the top folder, so an archive holding just that folder still fails
    // as empty.
    any = true;
  }
  if (!any)
    return std::unexpected(install_error("the archive holds no bundle"));
  // libarchive applies pending directory modes and times at close. Closing here, rather than
  // leaving it to WriteDeleter, lets a failure be reported.
  if (archive_write_close(out.get()) != ARCHIVE_OK)
    return std::unexpected(install_error("the unpacked files could not be finished"));
  return {};
}

std::string temporary_prefix(const fs::path& installation) {
  return "." + installation.filename().string() + ".update-";
}

// Flushes the directory's own entries, which is what makes a rename inside it last through a power
// loss.
bool sync_directory(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// ".<installation>.update-" and the six characters mkdtemp chose.
bool temporary_name_of(const std::string& name, const fs::path& installation) {
  const std::string prefix = temporary_prefix(installation);
  // For "/opt/Foo.app" the prefix ".Foo.app.update-" has 16 characters, so a matching name has
  // exactly 22.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix))
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

std::size_t remove_unfinished_installs(const fs::path& installation) {
  // A path ending in a slash has no filename, so no prefix could be built from it.
  if (!installation.is_absolute() || !installation.has_filename())
    return 0;
  // Device and inode identify the installation itself, so the loop below can skip it whatever name
  // it is found under. If it is missing, nothing is removed. A tree still being unpacked would
  // match too, so this must not run during an install.
  struct stat own {};
  if (::lstat(installation.c_str(), &own) != 0)
    return 0;
  std::size_t removed = 0;
  // Collected first and deleted afterwards, so the directory does not change while it is being
  // iterated.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(installation.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (temporary_name_of(it->path().filename().string(), installation))
      found.push_back(it->path());
  }
  for (const auto& path : found) {
    struct stat st {};
    // A link or another user's directory is not a tree we made, whatever its name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_dev == own.st_dev && st.st_ino == own.st_ino))
      continue;
    std::error_code removing;
    fs::remove_all(path, removing);
    if (!removing)
      ++removed;
  }
  return removed;
}

std::expected<void, Error> Update::install(std::span<const std::byte> bytes) const {
  if (auto verified = verify(bytes); !verified)
    return verified;
  const fs::path& root = installation_root_;
  std::error_code ec;
  // A symbolic link is refused because the exchange acts on the link itself, not on the directory
  // behind it.
  if (!root.is_absolute() || !fs::is_directory(root, ec) || fs::is_symlink(root, ec))
    return std::unexpected(install_error("the installation is not a directory"));
  // The temporary tree goes into the same parent because a rename cannot cross filesystems.
  const fs::path holder = root.parent_path();
  std::string pattern = (holder / (temporary_prefix(root) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(install_error("no room beside the installation"));
  // mkdtemp has written the chosen name into pattern. It creates the directory with mode 0700, so
  // the mode is widened before the swap.
  const fs::path fresh = pattern;
  if (auto unpacked = unpack(bytes, fresh); !unpacked) {
    fs::remove_all(fresh, ec);
    return unpacked;
  }
  ::chmod(fresh.c_str(), 0755);
  // One exchange, so the installation is always either the old or the new one.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) != 0) {
    // The exchange did not happen, so `fresh` still holds the new tree and the old installation is
    // untouched.
    fs::remove_all(fresh, ec);
    return std::unexpected(install_error("the installation could not be swapped"));
  }
  // Synced before the old tree is deleted, so the deletion cannot reach the disk ahead of the
  // swap. An error here comes after the swap, with the previous tree still at the temporary name.
  if (!sync_directory(holder))
    return std::unexpected(install_error("the swap could not be synced"));
  // What is left at the temporary name is the previous installation.
  fs::remove_all(fresh, ec);
  // A failed removal does not fail the install: remove_unfinished_installs can pick up the
  // remains.
  return {};
}

}  // namespace caldermoss::platform::updater
