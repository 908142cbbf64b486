#include <unistd.h>

#include <array>
#include <cstddef>

#include "agents/costs/costs.hpp"
#include "digest/digest.hpp"
#include "file_access/directory.hpp"
#include "file_access/owned_directory.hpp"
#include "file_access/path.hpp"
#include "owned_files/owned_files.hpp"
#include "random/random.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

namespace caldermoss::costs {
namespace {

namespace fs = file_access;
namespace owned = file_access::owned_directory;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool csv_name(const std::filesystem::path& name) {
  const std::string ext = name.extension().string();
  if (ext.size() != 4 || name.stem().empty())
    return false;
  return (ext[1] | 0x20) == 'c' && (ext[2] | 0x20) == 's' && (ext[3] | 0x20) == 'v';
}

std::expected<std::string, std::string> temporary_name() {
  std::array<std::byte, 16> bytes{};
  if (!random::fill(bytes))
    return fail(kSaveFailedText);
  return ".forvale-costs-" + digest::hex(bytes) + ".tmp";
}

// Writes, flushes and renames; the temporary file is left for the caller to clear.
std::expected<void, std::string> write_and_rename(const fs::SourceDirectory& dir, fs::UniqueFd file,
                                                  const fs::FileIdentity& id, std::string_view temp,
                                                  std::string_view name, std::string_view csv) {
  const bool written = owned_files::write_all(file.get(), csv).has_value() &&
                       owned_files::full_sync(file.get()).has_value();
  const bool closed = ::close(file.release()) == 0;
  if (!written || !closed)
    return fail(kSaveFailedText);
  auto renamed = owned::rename_no_replace(dir, temp, dir, name, id);
  // The new name is flushed with its folder before success is reported, so it survives a crash.
  if (renamed && *renamed == owned::RenameOutcome::Moved)
    return owned::sync(dir) ? std::expected<void, std::string>{} : fail(kSaveFailedText);
  if (renamed && *renamed == owned::RenameOutcome::Exists)
    return fail(kFileExistsText);
  return fail(kSaveFailedText);
}

}  // namespace

std::expected<void, std::string> save_csv(const std::filesystem::path& path, std::string_view csv) {
  const std::filesystem::path file_name = path.filename();
  if (!path.is_absolute() || !csv_name(file_name) || !text::is_valid_utf8(file_name.string()) ||
      !path.has_parent_path() || path.parent_path() == path)
    return fail(kChooseFilenameText);
  const std::filesystem::path parent = path.parent_path();
  auto dir = fs::SourceDirectory::open_matching(parent, owned::same_inode);
  if (!dir)
    return fail(kSaveFailedText);
  // A folder reached through a link, or named with "." or "..", is not the folder the user saw.
  if (!fs::same_components(dir->path(), parent))
    return fail(kChooseFilenameText);
  const std::string name = file_name.string();
  auto existing = dir->metadata(name);
  if (!existing)
    return fail(kChooseFilenameText);
  if (*existing)
    return fail(kFileExistsText);

  CALDERMOSS_TRY(temp, temporary_name());
  auto file = owned::create_file(*dir, temp, false);
  if (!file)
    return fail(kSaveFailedText);
  auto id = fs::FileIdentity::of(file->get());
  // Without its identity the file cannot be proven to be ours, so it stays.
  if (!id)
    return fail(kSaveFailedText);
  auto saved = write_and_rename(*dir, std::move(*file), *id, temp, name, csv);
  if (saved)
    return {};
  auto now = dir->metadata(temp);
  if (now && *now && owned::same_inode(**now, *id) && !owned::unlink(*dir, temp, false))
    return fail(kSaveFailedText);
  return saved;
}

}  // namespace caldermoss::costs
