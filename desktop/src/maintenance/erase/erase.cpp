/*
 * Collects the history folders that an erasing run removes, and deletes the database files
 * themselves. The first step only inspects and lists, so an unexpected entry is reported before it
 * has deleted anything; the second unlinks the database files one by one.
 */
#include "maintenance/erase/erase.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance::erase {

namespace fs = std::filesystem;

// Entries are appended as they are found, so after an error the list may be partly filled.
std::expected<void, std::string> append_history(const fs::path& data,
                                                std::vector<fs::path>& targets) {
  for (std::string_view name : {"browser-qa", "mobile-qa", "objects", "task-worktrees"}) {
    const fs::path entry = data / name;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link in place of a folder is refused, not
    // listed.
    if (::lstat(entry.c_str(), &st) != 0) {
      if (errno == ENOENT)
        continue;
      return std::unexpected(std::string(texts::kCleanup));
    }
    if (!S_ISDIR(st.st_mode))
      return std::unexpected(std::string(texts::kUnexpectedEntry));
    targets.push_back(entry);
  }
  for (std::string_view name : {"upgrade-snapshots", "recovery-backups"}) {
    CALDERMOSS_TRY(present, files::directory(data / name));
    if (present)
      targets.push_back(data / name);
  }
  // Checked here but not added to the targets.
  for (std::string_view name : kDatabaseFiles)
    CALDERMOSS_CHECK(files::regular(data / name));
  return {};
}

std::expected<void, std::string> database_files(const fs::path& data) {
  for (std::string_view name : kDatabaseFiles) {
    const fs::path file = data / name;
    CALDERMOSS_TRY(present, files::regular(file));
    if (!present)
      continue;
    // Removed where `files::regular` found it: in the held data folder, wherever that went.
    auto folder = files::open_folder(data);
    // ENOENT is accepted because the file may vanish after the check, and its absence is the
    // wanted result.
    if (!folder ||
        (::unlinkat(folder->get(), std::string(name).c_str(), 0) != 0 && errno != ENOENT))
      return std::unexpected(std::string(texts::kCleanup));
  }
  return {};
}

}  // namespace caldermoss::maintenance::erase
