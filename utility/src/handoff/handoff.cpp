#include "handoff/handoff.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "maintenance/files/files.hpp"
#include "maintenance/files/messages.hpp"
#include "maintenance/handoff/handoff.hpp"
#include "maintenance/installer_shutdown/installer_shutdown.hpp"
#include "process/process.hpp"
#include "random/random.hpp"
#include "secret_vault/filesystem.hpp"

extern char** environ;

namespace caldermoss::utility::handoff {

namespace {

namespace texts = maintenance::texts;
namespace files = maintenance::files;
namespace installer_shutdown = maintenance::installer_shutdown;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::vector<std::string> own_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry)
    out.emplace_back(*entry);
  return out;
}

// The utility's own stream, or nothing when it has none open.
process::Stdio own_stream(int fd) {
  unique_fd::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  return copy ? process::Stdio::file(std::move(copy)) : process::Stdio::null();
}

// Steps 4 to 6: the launch, the reply and the end of the quitting process. Whatever comes back,
// the caller removes both files.
std::expected<Handed, std::string> exchange(int executable, std::string_view token,
                                            const std::filesystem::path& reply,
                                            const Options& options) {
  const async_runtime::Clock& clock = *options.clock;
  process::LaunchOptions launch;
  launch.executable = executable;
  launch.argv = {"app", std::string(installer_shutdown::kFlag), std::string(token)};
  launch.environment = own_environment();
  launch.in = own_stream(STDIN_FILENO);
  launch.out = own_stream(STDOUT_FILENO);
  launch.err = own_stream(STDERR_FILENO);
  auto child = process::Child::spawn(std::move(launch), clock);
  if (!child)
    return fail(texts::kCleanup);
  auto status = child->wait(async_runtime::Deadline::after(clock, options.launch_limit));
  if (!status) {
    child->terminate(std::chrono::seconds(2));
    return fail(texts::kSaving);
  }
  // Ended on its own without a copy taking the request: none ran by then, or the one that held
  // the library was already quitting and the launch waited for its end.
  if (status->code && *status->code != 0)
    return Handed::not_taken;
  if (!status->success())
    return fail(texts::kSaving);

  // A reply still being written has another size; it is looked at again until the deadline.
  const auto deadline = async_runtime::Deadline::after(clock, options.reply_deadline);
  while (true) {
    auto found = files::regular(reply);
    if (!found)
      return std::unexpected(std::move(found).error());
    if (*found && (*found)->st_size == 4)
      break;
    if (deadline.expired())
      return fail(texts::kSaving);
    (void)async_runtime::sleep_for(clock, options.poll_interval, {});
  }

  auto bytes = secret_vault::filesystem::read_private(reply);
  if (!bytes)
    return fail(texts::kCleanup);
  const auto pid = installer_shutdown::reply_pid(bytes->bytes());
  bytes->clear();
  if (!pid)
    return fail(texts::kCleanup);
  if (*pid == 0)
    return fail(texts::kSaving);
  const auto signed_pid = static_cast<std::int32_t>(*pid);
  auto gone = options.wait_for_exit ? options.wait_for_exit(signed_pid)
                                    : maintenance::wait_for_exit(signed_pid);
  if (!gone)
    return std::unexpected(std::move(gone).error());
  return Handed::quit;
}

}  // namespace

std::expected<Handed, std::string> request_save_for_uninstall(
    const std::filesystem::path& data_directory, int executable, const Options& options) {
  auto token = random::token(32, random::kLowerHex);
  if (!token)
    return fail(texts::kCleanup);
  auto request = installer_shutdown::request_path(data_directory, token->reveal());
  if (!request)
    return fail(texts::kCleanup);
  if (!secret_vault::filesystem::write_private_new(
          *request, std::as_bytes(std::span(installer_shutdown::kRequestContent))))
    return fail(texts::kCleanup);
  const auto reply = installer_shutdown::reply_path(*request);

  auto outcome = exchange(executable, token->reveal(), reply, options);

  // A plain removal: a request that is gone already means someone else has been at our files.
  if (::unlink(request->c_str()) != 0)
    return fail(texts::kCleanup);
  if (auto removed = files::remove(reply); !removed)
    return std::unexpected(std::move(removed).error());
  return outcome;
}

}  // namespace caldermoss::utility::handoff
