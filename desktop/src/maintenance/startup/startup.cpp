/*
 * Sends each launch down one path, chosen by argument 1 and, for the recovery choice, by the
 * launch's own fields. The order of the tests matters: launches that end here come first, then the
 * save-for-uninstall launch, the recovery choice, and last the ordinary start. Dispatch turns
 * every ending into a value: a StartupOutcome that carries the lock, Ended with status 1 after a
 * failure was reported, or Ended with status 0 for an action done or declined. A lock taken in
 * startup moves through continue_with into the outcome.
 */
#include "maintenance/startup/startup.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "framework/context.hpp"
#include "framework/plugins.hpp"
#include "framework/single_instance.hpp"
#include "log/log.hpp"
#include "maintenance/confirmation/confirmation.hpp"
#include "maintenance/files.hpp"
#include "maintenance/handoff/handoff.hpp"
#include "maintenance/installed/installed.hpp"
#include "maintenance/qualification/app/app.hpp"
#include "maintenance/texts.hpp"
#include "process/process.hpp"
#include "result/try.hpp"
#include "updates/admission/admission.hpp"

extern char** environ;

namespace caldermoss::maintenance {
namespace {

// How one launch that does not start the application shows how it ended.
class Dispatch {
 public:
  Dispatch(platform::Context& context, const Launch& launch)
      : context_(context),
        launch_(launch),
        dialogs_(launch.dialogs ? *launch.dialogs : platform::launch_dialogs()) {}

  // Gives back the bare error, which converts to the result type of each caller, so a path can end
  // with `return fail(...)`.
  std::unexpected<Ended> fail(std::string_view message) const {
    if (launch_.qualification) {
      log::always("{}{}", kQualificationFailurePrefix, message);
    } else {
      platform::DialogRequest request;
      request.kind = platform::DialogRequest::Kind::message;
      request.title = std::string(kFailureTitle);
      request.text = std::string(message);
      request.level = platform::DialogRequest::Level::info;
      request.buttons = {"OK"};
      (void)dialogs_.show(std::move(request));
      // Without a display the dialog is seen by nobody: whoever started the launch from a
      // terminal reads the same text there.
      log::always("{}", message);
    }
    return std::unexpected(Ended{1});
  }

  // Each step must succeed before the next: an uninstall looks for the bundle, cleans, then moves
  // it to the Trash, while both resets clean and then relaunch. A failure at any step ends the
  // launch with status 1.
  std::expected<StartupOutcome, Ended> run(const plan::Profile& profile, Action action) const {
    if (action == Action::uninstall) {
      // Nothing is removed for a copy that could not be moved to the Trash afterwards.
      if (auto bundle = installed::bundle(); !bundle)
        return fail(bundle.error());
    }
    if (auto cleaned = profile.clean_from(action, plan::Installation::derive()); !cleaned)
      return fail(cleaned.error());
    if (action == Action::uninstall) {
      if (auto trashed = installed::uninstall(); !trashed)
        return fail(trashed.error());
      return std::unexpected(Ended{0});
    }
    return relaunch();
  }

  // The relaunched copy finds the setup marker and opens on the setup page.
  std::expected<StartupOutcome, Ended> relaunch() const {
    std::error_code ec;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || executable.empty())
      return fail(texts::kCleanup);
    process::LaunchOptions options;
    options.executable = executable;
    // The program path alone: with the reset flag passed on, the new copy would end in the
    // dispatcher again instead of starting.
    options.argv = {executable.string()};
    // `environ` may itself be null, for instance after clearenv; otherwise a null entry ends the
    // list.
    for (char** e = environ; e && *e; ++e)
      options.environment.emplace_back(*e);
    // Duplicates are handed over, so descriptors 1 and 2 of this launch stay its own.
    options.out = process::Stdio::file(unique_fd::UniqueFd(::dup(STDOUT_FILENO)));
    options.err = process::Stdio::file(unique_fd::UniqueFd(::dup(STDERR_FILENO)));
    auto child = process::Child::spawn(std::move(options));
    if (!child)
      return fail(texts::kRelaunchFailed);
    (void)child->release();  // it runs on after this launch ends
    return std::unexpected(Ended{0});
  }

  // With the lease held: whether setup follows a reset, and if so the main window opens there.
  std::expected<StartupOutcome, Ended> continue_with(LibraryLock lock,
                                                     const std::filesystem::path& data) const {
    auto marker = files::regular(data / kSetupMarkerName);
    if (!marker) {
      // Released before fail, here and below, so the lock is not held while the message is shown.
      lock.release();
      return fail(marker.error());
    }
    // Three answers are told apart: an error ended the launch above, an empty one starts as usual,
    // and a marker that is there goes on to the setup page.
    if (!*marker)
      return StartupOutcome{std::move(lock), false};
    auto& windows = context_.config.windows;
    auto main = std::find_if(windows.begin(), windows.end(),
                             [](const platform::WindowConfig& w) { return w.label == "main"; });
    if (main == windows.end()) {
      lock.release();
      return fail(texts::kCleanup);
    }
    main->url = platform::WindowUrl{platform::WindowUrl::Kind::app, std::string(kSetupWelcomePage)};
    return StartupOutcome{std::move(lock), true};
  }

  platform::Dialogs& dialogs() const { return dialogs_; }

 private:
  // References, not copies: the context, the launch and the dialogs must outlive this object.
  platform::Context& context_;
  const Launch& launch_;
  platform::Dialogs& dialogs_;
};

// Nothing for any other argument, the child's and the installer check's flags included; startup
// handles those two before it asks.
std::optional<Action> flag_action(std::string_view first) {
  if (first == kResetFlag)
    return Action::reset;
  if (first == kResetAndEraseFlag)
    return Action::reset_and_erase;
  if (first == kUninstallFlag)
    return Action::uninstall;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> another_users_home(const std::filesystem::path& data_dir) {
  const auto user = lease::home_of_another_user(data_dir);
  if (!user)
    return std::nullopt;
  return fmt::format(
      "Caldermoss won\u2019t start as root with a home folder of {}: it would take that "
      "user\u2019s files. Start Caldermoss as {}.",
      *user, *user);
}

Launch Launch::process() {
  Launch launch;
  launch.args = platform::current_process_args();
  // Presence alone counts: the variable set to an empty value turns qualification on too.
  launch.qualification = std::getenv(kQualificationVariable) != nullptr;
  return launch;
}

std::expected<StartupOutcome, Ended> startup(platform::Context& context, const Launch& launch) {
  const Dispatch dispatch(context, launch);
  auto profile = launch.qualification ? qualification::profile(context)
                                      : plan::Profile::current(context.config.identifier);
  // Comes before any flag is looked at, so a launch of any kind ends here when its profile cannot
  // be made.
  if (!profile)
    return dispatch.fail(profile.error());
  // Refers into `profile`, which must stay in place until the function returns.
  const std::filesystem::path& data = profile->data;

  // Compared as exact text: an argument that is not UTF-8 matches none of these.
  const std::string_view first = launch.args.size() >= 2 ? launch.args[1] : std::string_view();
  if (ends_in_startup(launch.args, launch.qualification)) {
    // Reached in qualification mode alone, as ends_in_startup refuses the flag otherwise. It
    // cleans as an uninstall does, but asks for no confirmation.
    if (first == kVerifyCleanupFlag) {
      if (auto cleaned = profile->clean_from(Action::uninstall, plan::Installation::derive());
          !cleaned)
        return dispatch.fail(cleaned.error());
      if (auto trashed = installed::uninstall(); !trashed)
        return dispatch.fail(trashed.error());
      return std::unexpected(Ended{0});
    }
    if (first == kMaintenanceChildFlag) {
      // The action comes from the hand-off, not from the arguments, and is not confirmed again
      // here.
      auto action = handoff::wait(data, handoff::parent_at_start(), STDIN_FILENO);
      if (!action) {
        // Work left unsettled explains a failed hand-off better than the hand-off itself.
        if (auto settled = profile->verify_preview_shutdown(); !settled)
          return dispatch.fail(settled.error());
        return dispatch.fail(action.error());
      }
      return dispatch.run(*profile, *action);
    }
    // Never empty here: ends_in_startup accepts five flags, two were handled above, and
    // flag_action knows the other three. A flag added to that list needs a branch above or an
    // entry in flag_action, or this dereference is undefined.
    const Action action = *flag_action(first);
    if (!confirmation::confirm(action, dispatch.dialogs()))
      return std::unexpected(Ended{0});
    return dispatch.run(*profile, action);
  }
  if (first == kSaveForUninstallFlag) {
    // Only a hand-over to the running copy: no marker stops it.
    auto lock = lease::application(data);
    if (!lock)
      return dispatch.fail(lock.error());
    return dispatch.continue_with(std::move(*lock), data);
  }

  // Launch::process leaves recovery_key_held false, so this branch needs a caller that passes its
  // own Launch. The test of the data folder comes last and is made only when the key is held.
  if (!launch.qualification && launch.recovery_key_held &&
      updates::admission::maintenance_allowed(data)) {
    auto chosen = confirmation::recovery_choice(dispatch.dialogs());
    if (!chosen)
      return std::unexpected(Ended{0});
    if (!confirmation::confirm(*chosen, dispatch.dialogs()))
      return std::unexpected(Ended{0});
    return dispatch.run(*profile, *chosen);
  }

  // Taken before the sweep and the marker checks, so a start that cannot get the lock changes
  // nothing in the folder. The result of the sweep is dropped: a leftover that stays does not stop
  // the start.
  auto lock = lease::application(data);
  if (!lock)
    return dispatch.fail(lock.error());
  // An uninstall killed at its very end left its folder beside this one.
  (void)lease::sweep_interrupted_uninstalls(data);
  for (std::string_view marker : {kMaintenancePendingName, kEraseHistoryPendingName}) {
    auto present = files::regular(data / marker);
    if (!present) {
      lock->release();
      return dispatch.fail(present.error());
    }
    // One marker of the two is enough to refuse, and the setup marker is then not read at all:
    // with both a pending and a setup marker present, the user gets the interrupted message, not
    // the setup page.
    if (*present) {
      lock->release();
      return dispatch.fail(texts::kInterrupted);
    }
  }
  return dispatch.continue_with(std::move(*lock), data);
}

std::expected<StartupOutcome, Ended> startup(platform::Context& context) {
  // The temporary Launch lives until the call returns, which covers the reference Dispatch keeps
  // to it.
  return startup(context, Launch::process());
}

}  // namespace caldermoss::maintenance
