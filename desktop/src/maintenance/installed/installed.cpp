/*
 * Works out the installation root from an executable's path and renames that root into the user's
 * Trash. uninstall() joins the two halves: bundle() resolves the running program to its root, then
 * trash() gets that root with the directory home_trash() derives from the environment. The layout
 * is checked before the Trash is touched, so an error there leaves the disk as it was. Failures
 * travel back as message text.
 */
#include "maintenance/installed/installed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <system_error>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "owned_files/owned_files.hpp"
#include "result/try.hpp"
#include "text/text.hpp"
#include "unique_fd/unique_fd.hpp"

namespace caldermoss::maintenance::installed {
namespace {

namespace fs = std::filesystem;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool followed_file(const fs::path& p) {
  // stat() follows links, so a linked program passes as long as its target is a regular file; a
  // failed stat() counts as absent.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool followed_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Path value of a trash record: every byte but the unreserved ones and "/" percent-encoded.
std::string escaped(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // Without the cast a byte above 0x7F could be negative and index outside kHex. A space (0x20)
    // becomes "%20", and the two bytes 0xC3 0xA9 become "%C3%A9".
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == '/';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string deletion_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return std::string(buffer, n);
}

// Creates (or finds) one private directory level of the Trash.
unique_fd::UniqueFd trash_directory(const fs::path& path) {
  // An existing entry is accepted here because the open below decides: it fails on a link or on
  // anything but a directory, and the caller sees an empty descriptor.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return {};
  return unique_fd::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::expected<fs::path, std::string> bundle_of(const fs::path& executable) {
  const fs::path bin = executable.parent_path();
  const fs::path root = bin.parent_path();
  // For /opt/x/bin/app, bin is /opt/x/bin and root is /opt/x. /bin/app is refused, since its root
  // would be "/", which is its own parent.
  if (executable.filename().empty() || bin.empty() || bin == executable || root.empty() ||
      root == bin || root.parent_path() == root)
    return fail(texts::kUnexpectedEntry);
  if (bin.filename() != "bin" || !followed_file(root / "bin" / "app") ||
      !followed_file(root / "bin" / "caldermoss-utility") ||
      !followed_directory(root / "share" / "caldermoss"))
    return fail(kNotInstalled);
  // A build tree has the same layout, but it is a developer's work and never an installation that
  // an uninstall may move away (nor one whose program a maintenance run may start again).
  if (std::error_code ec;
      fs::symlink_status(root / "CMakeCache.txt", ec).type() != fs::file_type::not_found)
    return fail(kNotInstalled);
  CALDERMOSS_TRY(present, files::directory(root));
  if (!present)
    return fail(kNotInstalled);
  return root;
}

std::expected<fs::path, std::string> bundle() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty())
    return fail(texts::kUnexpectedEntry);
  return bundle_of(self);
}

fs::path home_trash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative value is passed over as if unset, so the result never depends on the working
  // directory.
  if (data != nullptr && data[0] == '/')
    return fs::path(data) / "Trash";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return fs::path(home) / ".local" / "share" / "Trash";
  // trash() refuses an empty root, so this ends as an error and not as a move to a relative path.
  return {};
}

std::expected<void, std::string> trash(const fs::path& path, const fs::path& trash_root) {
  if (!text::is_valid_utf8(path.native()))
    return fail(texts::kUnexpectedEntry);
  // Purely textual: "/opt/x/../y" becomes "/opt/y" and no link is resolved. A path with a trailing
  // slash has an empty last name and is refused below.
  const fs::path absolute = path.lexically_normal();
  const std::string leaf = absolute.filename().native();
  if (trash_root.empty() || !absolute.is_absolute() || leaf.empty() || leaf == "." || leaf == "..")
    return fail(kTrashRefused);
  std::error_code ec;
  fs::create_directories(trash_root.parent_path(), ec);
  if (ec || (::mkdir(trash_root.c_str(), 0700) != 0 && errno != EEXIST))
    return fail(kTrashRefused);
  const unique_fd::UniqueFd files = trash_directory(trash_root / "files");
  const unique_fd::UniqueFd info = trash_directory(trash_root / "info");
  const unique_fd::UniqueFd source(
      ::open(absolute.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!files || !info || !source)
    return fail(kTrashRefused);

  const std::string record = "[Trash Info]\nPath=" + escaped(absolute.native()) +
                             "\nDeletionDate=" + deletion_date() + "\n";
  // The record is written first under a free name; it is what reserves that name in `files`.
  for (int n = 1; n < 1000; ++n) {
    // The numbering gives "x", "x.2", "x.3" and so on up to "x.999"; the record and the moved
    // entry share the same name.
    const std::string name = n == 1 ? leaf : leaf + "." + std::to_string(n);
    const std::string info_name = name + ".trashinfo";
    auto written = owned_files::write_new_private_file(info.get(), info_name, record);
    if (!written) {
      // Only a name already taken leads to the next number; another error would likely repeat for
      // each name, so it ends the move.
      if (written.error().kind == owned_files::FileErrorKind::publish_failed &&
          written.error().os_error == EEXIST)
        continue;
      return fail(kTrashRefused);
    }
    auto moved = owned_files::rename_no_replace(source.get(), leaf, files.get(), name);
    // Once the rename is done the move stands, so a failed sync does not turn it into an error.
    if (moved && *moved == owned_files::RenameOutcome::moved) {
      (void)owned_files::sync_directory(files.get());
      return {};
    }
    ::unlinkat(info.get(), info_name.c_str(), 0);
    // The record was removed just above, so a failed attempt leaves no record pointing at an entry
    // it did not move.
    if (moved && *moved == owned_files::RenameOutcome::exists)
      continue;  // a stray entry in `files` without its record
    return fail(kTrashRefused);
  }
  return fail(kTrashRefused);
}

std::expected<void, std::string> uninstall() {
  CALDERMOSS_TRY(root, bundle());
  return trash(root, home_trash());
}

}  // namespace caldermoss::maintenance::installed
