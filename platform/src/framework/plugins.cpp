#include "framework/plugins.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "json/strict_json.hpp"
#include "log/log.hpp"
#include "owned_files/owned_files.hpp"
#include "process/process.hpp"
#include "text/ascii.hpp"
#include "unique_fd/unique_fd.hpp"

extern char** environ;

namespace caldermoss::platform {
namespace {

#ifdef CALDERMOSS_DIALOG_TEST_OVERRIDE
// Far more than any test's script of answers; a larger file is a mistake, not a script.
constexpr std::uint64_t kMaxAnswersBytes = 1024 * 1024;

// One entry of the file: null (cancelled), the list of paths picked or the label of the button
// clicked.
DialogAnswer answer_of(const json::Value& entry) {
  if (entry.is_string())
    return DialogAnswer::clicked(entry.get<std::string>());
  if (entry.is_null())
    return DialogAnswer::cancel();
  std::vector<std::filesystem::path> picked;
  if (entry.is_array()) {
    for (const auto& p : entry) {
      if (p.is_string())
        picked.emplace_back(p.get<std::string>());
    }
  }
  return DialogAnswer::picked(std::move(picked));
}

// What is wrong with a file that could not be read, after its path.
std::string read_failure(const owned_files::FileError& error) {
  using Kind = owned_files::FileErrorKind;
  switch (error.kind) {
    case Kind::open_failed:
      if (error.os_error == ENOENT)
        return "was not found.";
      // The file is opened without following a link, and a socket cannot be opened at all.
      if (error.os_error == ELOOP)
        return "is a symbolic link.";
      if (error.os_error == ENXIO)
        return "is not a regular file.";
      break;
    case Kind::invalid_name:
    case Kind::not_regular:
      return "is not a regular file.";
    case Kind::too_large:
      return "is larger than 1 MiB.";
    case Kind::size_changed:
      return "changed while it was read.";
    default:
      break;
  }
  return fmt::format("could not be read: {}", std::strerror(error.os_error));
}

// The answers of the file at `path`, or what is wrong with it. The file is opened without waiting
// (a FIFO nobody writes must not hold up the start) and read only when it is a regular file of at
// most kMaxAnswersBytes.
std::expected<std::vector<DialogAnswer>, std::string> read_answers(const std::string& path) {
  if (path.empty())
    return std::unexpected(std::string("is empty."));
  const std::filesystem::path file(path);
  if (file.filename().string().find('\\') != std::string::npos)
    return std::unexpected(std::string("has a backslash in its name."));
  unique_fd::UniqueFd folder;
  if (file.has_parent_path()) {
    folder =
        unique_fd::UniqueFd(::open(file.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
      return std::unexpected(read_failure({owned_files::FileErrorKind::open_failed, errno}));
  }
  auto text = owned_files::read_capped(folder ? folder.get() : AT_FDCWD, file.filename().string(),
                                       kMaxAnswersBytes, owned_files::Ownership::any);
  if (!text)
    return std::unexpected(read_failure(text.error()));
  auto answers = json::parse(*text, {.max_bytes = kMaxAnswersBytes});
  if (!answers)
    return std::unexpected(fmt::format("is not valid JSON: {}.", answers.error().message));
  if (!answers->is_array())
    return std::unexpected(std::string("is not a JSON array."));
  std::vector<DialogAnswer> script;
  for (const auto& entry : *answers)
    script.push_back(answer_of(entry));
  return script;
}

// The launch's dialogs and the application's each take the whole script of the file that
// CALDERMOSS_TEST_DIALOG_ANSWERS names. The file is read once per path, so a file that cannot be
// used is warned about once, not once per reader.
class AnswerFiles {
 public:
  std::vector<DialogAnswer> script() {
    const char* variable = std::getenv("CALDERMOSS_TEST_DIALOG_ANSWERS");
    if (variable == nullptr)
      return {};
    const std::string path(variable);
    {
      locking::Lock lock(mutex_);
      if (auto known = read_.find(path); known != read_.end())
        return known->second;
    }
    auto answers = read_answers(path);
    bool first = false;
    std::vector<DialogAnswer> script;
    {
      locking::Lock lock(mutex_);
      auto [known, added] = read_.try_emplace(path, answers.value_or(std::vector<DialogAnswer>{}));
      first = added;
      script = known->second;
    }
    if (first && !answers)
      log::warn("Ignoring the dialog answers: {} {}",
                path.empty() ? "CALDERMOSS_TEST_DIALOG_ANSWERS" : path, answers.error());
    return script;
  }

 private:
  locking::Mutex mutex_;
  std::map<std::string, std::vector<DialogAnswer>> read_ CALDERMOSS_GUARDED_BY(mutex_);
};

void script_from_test_file(Dialogs& dialogs) {
  static AnswerFiles* const files = new AnswerFiles();  // never destroyed: used until the end
  for (auto& answer : files->script())
    dialogs.script(std::move(answer));
}
#endif

}  // namespace

std::expected<void, std::string> start_detached(std::vector<std::string> argv) {
  if (argv.empty())
    return std::unexpected(std::string("no program to run"));
  // An opener hands the URL to the desktop session, which it finds through the session's own
  // variables: it gets this process's environment, given explicitly.
  process::LaunchOptions options;
  std::string_view path_list;
  for (char** e = environ; e && *e; ++e) {
    options.environment.emplace_back(*e);
    if (std::string_view(*e).starts_with("PATH="))
      path_list = std::string_view(*e).substr(5);
  }
  const auto program = process::find_program(argv[0], path_list);
  if (!program) {
    return std::unexpected(
        fmt::format("{} could not be started: {}", argv[0], std::strerror(ENOENT)));
  }
  options.executable = *program;
  const std::string name = argv[0];
  options.argv = std::move(argv);
  // The handler may stay for as long as the browser it starts: it is the user's, not ours.
  if (auto started = process::spawn_detached(std::move(options)); !started)
    return std::unexpected(
        fmt::format("{} could not be started: {}", name, started.error().message));
  return {};
}

Opener::Opener(ProgramRunner runner) : runner_(std::move(runner)) {}

std::expected<void, std::string> Opener::open_url(std::string_view url) {
  auto lower = text::ascii_lower(url.substr(0, 8));
  bool allowed =
      lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
  if (!allowed)
    return std::unexpected(std::string("only web and mail links can be opened"));
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(std::string("the link contains control characters"));
    }
  }
  return runner_({"xdg-open", std::string(url)});
}

std::expected<void, std::string> Opener::open_path(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(std::string("the path is not absolute"));
  return runner_({"xdg-open", path.lexically_normal().string()});
}

std::expected<void, std::string> Opener::reveal_item_in_dir(const std::filesystem::path& path) {
  if (!path.is_absolute())
    return std::unexpected(std::string("the path is not absolute"));
  auto normal = path.lexically_normal();
  if (normal.has_filename() == false)
    normal = normal.parent_path();
  auto dir = normal.parent_path();
  if (dir.empty())
    dir = "/";
  return runner_({"xdg-open", dir.string()});
}

Plugin opener_plugin(ProgramRunner runner) {
  return Plugin{"opener", [runner = std::move(runner)](App& app) -> std::expected<void, Error> {
                  app.manage(std::make_shared<Opener>(runner));
                  return {};
                }};
}

DialogAnswer Dialogs::show(DialogRequest request) {
  locking::Lock lock(mutex_);
  shown_.push_back(std::move(request));
  if (script_.empty())
    return DialogAnswer::cancel();
  DialogAnswer a = std::move(script_.front());
  script_.erase(script_.begin());
  return a;
}

void Dialogs::script(DialogAnswer answer) {
  locking::Lock lock(mutex_);
  script_.push_back(std::move(answer));
}

std::vector<DialogRequest> Dialogs::shown() const {
  locking::Lock lock(mutex_);
  return shown_;
}

Plugin dialog_plugin() {
  return Plugin{"dialog", [](App& app) -> std::expected<void, Error> {
                  auto dialogs = std::make_shared<Dialogs>();
#ifdef CALDERMOSS_DIALOG_TEST_OVERRIDE
                  script_from_test_file(*dialogs);
#endif
                  app.manage(std::move(dialogs));
                  return {};
                }};
}

Dialogs& launch_dialogs() {
  static Dialogs* const dialogs = [] {
    auto* made = new Dialogs();  // never destroyed: a late caller must still find it
#ifdef CALDERMOSS_DIALOG_TEST_OVERRIDE
    script_from_test_file(*made);
#endif
    return made;
  }();
  return *dialogs;
}

std::expected<void, std::string> Notifications::send(Notification notification) {
  locking::Lock lock(mutex_);
  if (permission_ != NotificationPermission::granted) {
    return std::unexpected(std::string("notifications are not allowed"));
  }
  delivered_.push_back(std::move(notification));
  return {};
}

NotificationPermission Notifications::permission() const {
  locking::Lock lock(mutex_);
  return permission_;
}

NotificationPermission Notifications::request_permission() {
  locking::Lock lock(mutex_);
  // Headless: nobody can be asked, so a pending prompt stays pending.
  return permission_;
}

void Notifications::set_permission(NotificationPermission permission) {
  locking::Lock lock(mutex_);
  permission_ = permission;
}

std::vector<Notification> Notifications::delivered() const {
  locking::Lock lock(mutex_);
  return delivered_;
}

Plugin notification_plugin() {
  return Plugin{"notification", [](App& app) -> std::expected<void, Error> {
                  app.manage(std::make_shared<Notifications>());
                  return {};
                }};
}

Plugin shell_plugin() {
  return Plugin{"shell", {}};
}
Plugin updater_plugin() {
  return Plugin{"updater", {}};
}

}  // namespace caldermoss::platform
