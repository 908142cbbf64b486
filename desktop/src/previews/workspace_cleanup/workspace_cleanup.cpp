#include "previews/workspace_cleanup/workspace_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "data_folder/data_folder.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "source_fault/inspection.hpp"
#include "text/text.hpp"

namespace caldermoss::previews::workspace_cleanup {
namespace {

using Kind = SourceFault::Kind;
namespace fs = file_access;
namespace inspection = source_fault;

bool in_place(const std::filesystem::path& path, const std::filesystem::path& data_root) {
  if (!path.has_parent_path() || !path.has_filename())
    return false;
  if (!fs::same_components(path.parent_path(), data_root / kCheckoutsDirectory))
    return false;
  const std::string name = path.filename().string();
  return text::is_valid_utf8(name) && name.starts_with(kCheckoutPrefix);
}

// lstat of `path`, in the data folder this copy holds when it is below it. False with errno set.
bool entry_status(const std::filesystem::path& path, struct stat& st) {
  const auto examined = data_folder::status(path);
  if (!examined) {
    errno = examined.error();
    return false;
  }
  st = *examined;
  return true;
}

// Plain decimal, as the numbers were recorded: no sign, no leading zeros.
bool same_numbers(const fs::FileIdentity& identity, std::string_view device_id,
                  std::string_view file_id) {
  return std::to_string(identity.device) == device_id && std::to_string(identity.inode) == file_id;
}

}  // namespace

std::expected<std::optional<SourceDirectory>, SourceFault> verified_checkout(
    const std::filesystem::path& checkout, std::string_view device_id, std::string_view file_id,
    const std::filesystem::path& data_root) {
  if (!in_place(checkout, data_root))
    return std::unexpected(SourceFault(Kind::UnsafePath));
  // Looked for in the data folder this copy holds: a folder at the path now is another copy's.
  struct stat st {};
  if (!entry_status(checkout, st)) {
    if (errno == ENOENT)
      return std::nullopt;
    return std::unexpected(SourceFault(Kind::AccessDenied));
  }
  auto opened = SourceDirectory::open_place(checkout);
  if (!opened)
    return std::unexpected(opened.error());
  // The handle's path is canonical, so a link anywhere on the way makes it differ.
  if (!fs::same_components(opened->path(), checkout) ||
      !same_numbers(opened->identity(), device_id, file_id))
    return std::unexpected(SourceFault(Kind::SourceChanged));
  return std::optional<SourceDirectory>(std::move(*opened));
}

std::expected<void, SourceFault> retire(const std::filesystem::path& checkout,
                                        std::string_view device_id, std::string_view file_id,
                                        const std::filesystem::path& data_root) {
  auto verified = verified_checkout(checkout, device_id, file_id, data_root);
  if (!verified)
    return std::unexpected(verified.error());
  if (!*verified)
    return {};
  const SourceDirectory& first = **verified;
  // Nothing sets the flag: only the deadline and the limits end the removal early.
  auto control = inspection::InspectionControl::create(
      std::stop_token{},
      inspection::InspectionLimits::with_times(std::chrono::seconds(60), std::chrono::seconds(10)));
  if (!control)
    return std::unexpected(control.error());
  if (auto emptied = fs::owned_directory::remove_contents(first, *control, 0); !emptied)
    return std::unexpected(emptied.error());
  // The entry removed is the emptied directory itself, proved again in the folder it is removed
  // from: a swap at the path since is no fault of the checkout's.
  auto entry = data_folder::open_entry(checkout);
  struct stat st {};
  if (!entry ||
      ::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_dev != first.identity().device ||
      st.st_ino != first.identity().inode)
    return std::unexpected(SourceFault(Kind::SourceChanged));
  if (::unlinkat(entry->folder.get(), entry->name.c_str(), AT_REMOVEDIR) != 0)
    return std::unexpected(SourceFault(Kind::EvidenceIncomplete));
  return {};
}

}  // namespace caldermoss::previews::workspace_cleanup
