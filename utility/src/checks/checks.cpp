/*
 * Finds the installed bundle among the candidate folders and verifies it by running a separate
 * checker program as a child. Verification first pins the bundle's program by an open descriptor,
 * then asks the checker who signed the utility itself, and builds from that answer the requirement
 * the bundle has to meet. The second checker run gets that requirement and the descriptor, which
 * goes to the caller only on success. Failures travel back as ready-made user texts.
 */
#include "checks/checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "process/process.hpp"
#include "result/try.hpp"
#include "text/text.hpp"

extern char** environ;

namespace caldermoss::utility::checks {
namespace {

namespace fs = std::filesystem;
namespace files = maintenance::files;
namespace texts = maintenance::texts;

// The result converts to an std::expected of whatever value type the caller returns, so one helper
// serves them all.
std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// A folder of the bundle's layout: absent means the bundle is not complete, anything but a real
// directory is not ours.
std::expected<void, std::string> layout_directory(const fs::path& path) {
  CALDERMOSS_TRY(found, files::metadata(path));
  if (!found)
    return fail(kNotVerified);
  if (!S_ISDIR(found->st_mode))
    return fail(texts::kUnexpectedEntry);
  return {};
}

// Copies the strings; a null environ, as after clearenv(), gives an empty list.
std::vector<std::string> inherited_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    out.emplace_back(*entry);
  return out;
}

}  // namespace

std::expected<std::optional<AppLocation>, std::string> find_installed_app(
    std::span<const fs::path> candidates) {
  std::optional<AppLocation> found;
  for (const fs::path& folder : candidates) {
    CALDERMOSS_TRY(present, files::directory(folder));
    if (!present)
      continue;
    const fs::path bundle = folder / kBundleName;
    CALDERMOSS_TRY(entry, files::metadata(bundle));
    if (!entry)
      continue;
    if (!S_ISDIR(entry->st_mode))
      return fail(kNotVerified);
    // A bundle in both /Applications and the home Applications folder ends here. Inodes are not
    // compared, so a folder listed twice would also count as two copies.
    if (found)
      return fail(kTwoCopies);
    // Device and inode let a later scan notice a different bundle put at the same path.
    found = AppLocation{bundle, static_cast<std::int64_t>(entry->st_dev),
                        static_cast<std::uint64_t>(entry->st_ino)};
  }
  return found;
}

bool same_app_location(const AppLocation& a, const AppLocation& b) {
  if (a.device != b.device || a.inode != b.inode)
    return false;
  // Component by component, so that "a//b" and "a/b/" name the same folder as "a/b".
  std::vector<fs::path> left;
  std::vector<fs::path> right;
  // Iterating "a/b/" yields "a", "b" and an empty last part, which is dropped. Nothing is
  // resolved: "a/./b" still differs from "a/b".
  for (const auto& part : a.path)
    if (!part.empty())
      left.push_back(part);
  for (const auto& part : b.path)
    if (!part.empty())
      right.push_back(part);
  return left == right;
}

std::optional<std::string> team_identifier(std::string_view display) {
  static constexpr std::string_view kKey = "TeamIdentifier=";
  while (!display.empty()) {
    const std::size_t end = display.find('\n');
    std::string_view line = display.substr(0, end);
    // Without a final newline, end is npos and end + 1 would wrap to 0, so the same text would be
    // scanned forever.
    display = end == std::string_view::npos ? std::string_view{} : display.substr(end + 1);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (line.size() < kKey.size() || !line.starts_with(kKey))
      continue;
    const std::string_view team = line.substr(kKey.size());
    // "AB12CD34EF" passes; "not set" has seven characters and ends the search without trying later
    // lines.
    if (team.size() != 10)
      return std::nullopt;
    for (const char c : team)
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
        return std::nullopt;
    return std::string(team);
  }
  return std::nullopt;
}

// Nothing is escaped, which works because team_identifier() lets no quote through. The wording
// must match what parse_requirement() in the checker accepts, character for character.
std::string requirement(std::string_view team) {
  std::string out = "=anchor utility and identifier \"";
  out += kBundleIdentifier;
  out += "\" and team \"";
  out += team;
  out += "\"";
  return out;
}

fs::path checker_path(const fs::path& own_executable) {
#ifdef CALDERMOSS_CHECKS_TEST_OVERRIDE
  // An empty variable counts as unset.
  if (const char* override_path = std::getenv(kCheckerOverrideVariable);
      override_path != nullptr && *override_path != '\0')
    return override_path;
#endif
  return own_executable.parent_path() / kCheckerName;
}

std::expected<std::string, std::string> run_codesign(const fs::path& checker,
                                                     std::span<const std::string_view> arguments,
                                                     const fs::path& path, int handed) {
  process::LaunchOptions options;
  options.executable = checker;
  options.argv.push_back(checker.native());
  for (const auto argument : arguments)
    options.argv.emplace_back(argument);
  // The checker reads its arguments by position and count, with the path last.
  options.argv.push_back(path.native());
  options.environment = inherited_environment();
  options.out = process::Stdio::pipe();
  options.err = process::Stdio::pipe();
  if (handed >= 0) {
    // The launch step takes ownership of the descriptor it is given, so it gets a duplicate and
    // the caller keeps its own.
    unique_fd::UniqueFd copy(::fcntl(handed, F_DUPFD_CLOEXEC, 0));
    if (!copy)
      return fail(kNotVerified);
    options.steps.push_back(process::ChildStep::place(std::move(copy), kHandedExecutable));
  }
  // Digesting a large bundle takes a while; a checker that hangs is a failed check.
  auto result = process::run(std::move(options), {.time_limit = std::chrono::minutes(5)});
  // Exit statuses 1 and 2 give the same text here; the checker's own reason is dropped.
  if (!result || !result->status.success() || result->timed_out)
    return fail(kNotVerified);
  return text::lossy_utf8(result->stderr_text);
}

std::expected<VerifiedApp, std::string> verify_installed_app(const fs::path& bundle,
                                                             const fs::path& own_executable) {
  CALDERMOSS_CHECK(layout_directory(bundle / "bin"));
  const fs::path program = bundle / "bin" / "app";
  CALDERMOSS_TRY(examined, files::regular(program));
  if (!examined)
    return fail(kNotVerified);
  // Opened before the signature is checked and compared with what was examined: what is later
  // launched is this file, whatever the path names by then.
  unique_fd::UniqueFd executable(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!executable || ::fstat(executable.get(), &opened) != 0)
    return fail(texts::kCleanup);
  // A file swapped in between the examination and the open has another inode and is refused, as is
  // one with a second hard link.
  if (!S_ISREG(opened.st_mode) || opened.st_nlink != 1 || opened.st_dev != examined->st_dev ||
      opened.st_ino != examined->st_ino)
    return fail(texts::kUnexpectedEntry);

  const fs::path checker = checker_path(own_executable);
  static constexpr std::string_view kDisplay[] = {"--display", "--verbose=4"};
  // Asks about the utility, not the bundle, so the bundle has no say in which team is expected.
  CALDERMOSS_TRY(display, run_codesign(checker, kDisplay, own_executable));
  const auto team = team_identifier(display);
  if (!team)
    return fail(kNotVerified);
  // The array below only views this string, so it must live until the checker has run.
  const std::string required = requirement(*team);
  // The checker digests `bin/app` through the descriptor opened above, not through its path.
  const std::string_view verify[] = {"--verify",        "--deep", "--strict",
                                     kExecutableFdFlag, "-R",     required};
  // The descriptor number in the flag and kHandedExecutable must stay equal.
  CALDERMOSS_CHECK(run_codesign(checker, verify, bundle, executable.get()));
  return VerifiedApp{bundle, std::move(executable)};
}

std::expected<VerifiedApp, std::string> verify_installed_app(const fs::path& bundle) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty())
    return fail(texts::kCleanup);
  return verify_installed_app(bundle, self);
}

}  // namespace caldermoss::utility::checks
