/*
 * Refuses maintenance while a test folder under the data directory still holds state. `verify`
 * goes down one level at a time, a missing level counts as settled, and `folder` looks at each
 * level with lstat so that a link is refused instead of followed. The first problem found ends the
 * check with its text.
 */
#include "maintenance/qa_shutdown/qa_shutdown.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "result/try.hpp"

namespace caldermoss::maintenance::qa_shutdown {
namespace {

namespace fs = std::filesystem;

// false when absent; a link or anything but a directory stops the run.
std::expected<bool, std::string> folder(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return false;
    return std::unexpected(std::string(texts::kCleanup));
  }
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(std::string(texts::kUnexpectedEntry));
  return true;
}

}  // namespace

std::expected<void, std::string> verify(const fs::path& data) {
  for (std::string_view name : {"browser-qa", "mobile-qa"}) {
    CALDERMOSS_TRY(present, folder(data / name));
    if (!present)
      continue;
    const fs::path state = data / name / "state";
    CALDERMOSS_TRY(has_state, folder(state));
    if (!has_state)
      continue;
    std::error_code ec;
    fs::directory_iterator it(state, ec);
    if (ec)
      return std::unexpected(std::string(texts::kCleanup));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != ".DS_Store")
        return std::unexpected(std::string(kTestNeedsCleanup));
      CALDERMOSS_TRY(file, files::regular(it->path()));
      if (!file)
        return std::unexpected(std::string(kTestNeedsCleanup));
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // folder were exhausted. Without this test, entries that were never read would count as
    // absent.
    if (ec)
      return std::unexpected(std::string(texts::kCleanup));
  }
  return {};
}

}  // namespace caldermoss::maintenance::qa_shutdown
