#include "core/flow.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "core/utility.hpp"
#include "handoff/handoff.hpp"
#include "log/log.hpp"
#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/installed/installed.hpp"
#include "maintenance/lease/lease.hpp"
#include "maintenance/qualification/qualification.hpp"
#include "maintenance/running/running.hpp"

namespace caldermoss::utility::core {
namespace {

namespace fs = std::filesystem;
namespace texts = maintenance::texts;
using maintenance::Action;

Outcome failed(std::string_view text) {
  return Outcome{std::string(text), false};
}
Outcome failed(std::string text) {
  return Outcome{std::move(text), false};
}
Outcome done(std::string_view text) {
  return Outcome{std::string(text), true};
}

// An uninstall that could not take everything says so, and where, rather than that all went.
Outcome done(std::string_view text, const fs::path& data_dir, std::span<const std::string> left) {
  if (left.empty())
    return done(text);
  constexpr std::size_t kNamed = 5;
  std::string names;
  for (std::size_t i = 0; i < left.size() && i < kNamed; ++i)
    names += (i == 0 ? "" : ", ") + left[i];
  if (left.size() > kNamed)
    names += fmt::format(" and {} more", left.size() - kNamed);
  return done(fmt::format(kLeftInPlace, text, data_dir.string(), names));
}

Outcome main_flow(Action action, bool app_running, const fs::path& data_dir,
                  std::span<const fs::path> candidates, Environment& env) {
  const bool uninstall = action == Action::uninstall;
  auto first = env.find(candidates);
  if (!first)
    return failed(std::move(first.error()));

  auto lease_free = env.lease_free(data_dir);
  if (!lease_free)
    return failed(std::move(lease_free.error()));
  const bool no_app = !first->has_value();
  if (*lease_free) {
    // Asked before the lease: a copy that has ended since holds nothing now.
    if (app_running) {
      auto runs = env.copy_runs(data_dir);
      if (!runs)
        return failed(std::move(runs.error()));
      if (*runs)
        return failed(kQuit);
    }
    // A bundle that a reset leaves alone is not checked; one that an uninstall moves is.
    if (!no_app && uninstall) {
      auto verified = env.verify((*first)->path);
      if (!verified)
        return failed(std::move(verified.error()));
    }
  } else {
    // A copy holds the library only while it holds the folder's claim; anything else holding
    // it is no copy to quit.
    auto runs = env.copy_runs(data_dir);
    if (!runs)
      return failed(std::move(runs.error()));
    if (!*runs)
      return failed(env.library_holder(data_dir));
    // A copy of `app` holds the library: only the verified executable is asked to quit.
    if (no_app)
      return failed(kQuit);
    auto verified = env.verify((*first)->path);
    if (!verified)
      return failed(std::move(verified.error()));
    auto saved = env.save_for_uninstall(data_dir, *verified);
    if (!saved)
      return failed(std::move(saved.error()));
    // No copy took the request: the one asked was already quitting, and the launch waited for
    // its end (what it saved on its way out is saved), or it refused launches for another
    // reason. The library tells which.
    if (*saved == handoff::Handed::not_taken) {
      auto free_now = env.lease_free(data_dir);
      if (!free_now)
        return failed(std::move(free_now.error()));
      if (!*free_now) {
        auto still = env.copy_runs(data_dir);
        if (!still)
          return failed(std::move(still.error()));
        return failed(*still ? std::string(kQuit) : env.library_holder(data_dir));
      }
    }
    // A start that waited on that quit, as the request did, comes up in its place from the
    // installation an uninstall removes: nothing is removed until it has come up or gone.
    auto settled = env.no_start_waits(data_dir);
    if (!settled)
      return failed(std::move(settled.error()));
  }

  // The bundle that was checked, and whose copy was asked to quit, must still be the one there.
  auto second = env.find(candidates);
  if (!second)
    return failed(std::move(second.error()));
  if (no_app ? second->has_value()
             : !second->has_value() || !checks::same_app_location(**second, **first))
    return failed(texts::kSaving);

  const std::optional<fs::path> bundle =
      no_app ? std::nullopt : std::optional<fs::path>((*first)->path);
  auto cleaned = env.clean(action, bundle);
  if (!cleaned)
    return failed(std::move(cleaned.error()));

  switch (action) {
    case Action::reset:
      return done(kSettingsReset);
    case Action::reset_and_erase:
      return done(kErased);
    case Action::uninstall:
      break;
  }
  if (no_app)
    return done(kNoApp, data_dir, cleaned->left);
  auto third = env.find(candidates);
  if (!third)
    return failed(std::move(third.error()));
  if (!third->has_value() || !checks::same_app_location(**third, **first)) {
    Outcome changed = done(kChanged, data_dir, cleaned->left);
    changed.success = false;
    return changed;
  }
  auto trashed = env.trash((*first)->path);
  if (!trashed)
    return failed(std::move(trashed.error()));
  return done(kTrashed, data_dir, cleaned->left);
}

}  // namespace

Outcome run(std::int32_t action, bool app_running, Environment& env) {
  auto data_dir = env.profile();
  if (!data_dir)
    return failed(std::move(data_dir.error()));
  // Before anything is made or asked there: root would leave that user's folders root's.
  if (const auto user = env.another_users_home(*data_dir))
    return failed(fmt::format(kAnotherUsersHome, *user, *user));

  const bool test_profile = env.test_profile();
  std::vector<fs::path> candidates;
  if (test_profile) {
    const auto executable = env.own_executable();
    if (!executable)
      return failed(texts::kCleanup);
    auto applications = env.test_applications(*executable, *data_dir);
    if (!applications)
      return failed(std::move(applications.error()));
    candidates.push_back(std::move(*applications));
  } else {
    const auto home = env.home();
    if (!home)
      return failed(texts::kCleanup);
    candidates.emplace_back("/Applications");
    candidates.push_back(*home / "Applications");
  }

  switch (action) {
    case kResetSettings:
      return main_flow(Action::reset, app_running, *data_dir, candidates, env);
    case kFactoryReset:
      return main_flow(Action::reset_and_erase, app_running, *data_dir, candidates, env);
    case kUninstall:
      return main_flow(Action::uninstall, app_running, *data_dir, candidates, env);
    case kVerifyUtility: {
      if (!test_profile)
        break;
      // Only on a test root from which the application has already been removed.
      auto present = env.directory(candidates.front() / checks::kBundleName);
      if (!present)
        return failed(std::move(present.error()));
      if (*present)
        return failed(texts::kUnexpectedEntry);
      return main_flow(Action::uninstall, app_running, *data_dir, candidates, env);
    }
    case kVerifyInstallation: {
      if (!test_profile)
        break;
      auto found = env.find(candidates);
      if (!found)
        return failed(std::move(found.error()));
      if (!found->has_value())
        return failed(checks::kNotVerified);
      auto verified = env.verify((*found)->path);
      if (!verified)
        return failed(std::move(verified.error()));
      return done(kVerified);
    }
    default:
      break;
  }
  return failed(texts::kUnexpectedEntry);
}

bool System::test_profile() {
  return std::getenv(kTestProfileVariable) != nullptr;
}

std::expected<fs::path, std::string> System::profile() {
  auto profile = maintenance::plan::Profile::current(kBundleIdentifier);
  if (!profile)
    return std::unexpected(std::move(profile.error()));
  profile_ = std::move(*profile);
  return profile_->data;
}

std::optional<std::string> System::another_users_home(const fs::path& data_dir) {
  return maintenance::lease::home_of_another_user(data_dir);
}

std::optional<fs::path> System::own_executable() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty() || !self.is_absolute())
    return std::nullopt;
  return self;
}

std::optional<fs::path> System::home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    return std::nullopt;
  return fs::path(home);
}

std::expected<fs::path, std::string> System::test_applications(const fs::path& executable,
                                                               const fs::path& data_dir) {
  return maintenance::qualification::checked_mac_installation(executable, kBundleIdentifier,
                                                              data_dir);
}

std::expected<std::optional<checks::AppLocation>, std::string> System::find(
    std::span<const fs::path> candidates) {
  return checks::find_installed_app(candidates);
}

std::expected<bool, std::string> System::directory(const fs::path& path) {
  return maintenance::files::directory(path);
}

std::expected<checks::VerifiedApp, std::string> System::verify(const fs::path& bundle) {
  const auto self = own_executable();
  if (!self)
    return std::unexpected(std::string(texts::kCleanup));
  return checks::verify_installed_app(bundle, *self);
}

std::expected<bool, std::string> System::lease_free(const fs::path& data_dir) {
  auto lock = maintenance::lease::try_exclusive(data_dir);
  if (!lock)
    return std::unexpected(std::move(lock.error()));
  if (!lock->has_value())
    return false;
  (*lock)->release();
  return true;
}

std::expected<bool, std::string> System::copy_runs(const fs::path& data_dir) {
  return maintenance::running::copy_runs_on(data_dir);
}

std::expected<void, std::string> System::no_start_waits(const fs::path& data_dir) {
  const auto until = std::chrono::steady_clock::now() + kStartSettles;
  bool said = false;
  while (true) {
    auto runs = maintenance::running::copy_runs_on(data_dir);
    if (!runs)
      return std::unexpected(std::move(runs.error()));
    if (*runs)
      return std::unexpected(std::string(kQuit));
    // Where the kernel cannot tell, only the claim is asked, as before.
    if (maintenance::running::claim_open_elsewhere(data_dir) != true)
      return {};
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(std::string(kStillStarting));
    if (!said)
      log::always("A copy of Caldermoss is starting on this data folder; the action waits for it.");
    said = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string System::library_holder(const fs::path& data_dir) {
  return maintenance::lease::library_holder_text(data_dir);
}

std::expected<handoff::Handed, std::string> System::save_for_uninstall(
    const fs::path& data_dir, const checks::VerifiedApp& app) {
  return handoff::request_save_for_uninstall(data_dir, app.executable.get());
}

std::expected<maintenance::plan::Cleaned, std::string> System::clean(
    Action action, const std::optional<fs::path>& bundle) {
  if (!profile_)
    return std::unexpected(std::string(texts::kCleanup));
  return profile_->clean_from(action, bundle ? maintenance::plan::Installation::at(*bundle)
                                             : maintenance::plan::Installation::none());
}

std::expected<void, std::string> System::trash(const fs::path& bundle) {
  return maintenance::installed::trash(bundle, maintenance::installed::home_trash());
}

}  // namespace caldermoss::utility::core
