#pragma once

// One running instance per user: the first launch claims a lock file named from the bundle
// identifier for the rest of its life and listens on a Unix socket beside it; a later launch
// hands its arguments and working directory over and ends with status 0. Only peers of the same
// uid are heard. The kernel lets go of the claim when the process is gone, so a launch that meets
// a copy still ending (no longer listening) waits for it rather than run beside it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"

namespace caldermoss::platform {

// Called on the main thread of the running instance with a second launch's arguments
// (argument 0 first) and working directory.
using SingleInstanceCallback =
    std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

// $XDG_RUNTIME_DIR/<identifier>.instance, or the same in a private 0700 directory
// /tmp/caldermoss-<uid> when XDG_RUNTIME_DIR is unset. The directory is created or checked
// (owned by us, mode 0700, not a link).
std::expected<std::filesystem::path, Error> single_instance_socket_path(
    std::string_view identifier);

// Sends args and cwd to a listening instance. True when one took them; false when nobody
// listens there (no socket or a stale one).
std::expected<bool, Error> hand_over_to_running_instance(const std::filesystem::path& socket,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd);

// The claim beside `socket`: `<socket>.lock`.
std::filesystem::path single_instance_lock_path(const std::filesystem::path& socket);

// How long a launch waits for a copy that holds the claim without taking launches (one starting,
// or one ending): longer than the longest end of the application.
inline constexpr std::chrono::milliseconds kSingleInstanceWait = std::chrono::minutes(3);

// The process's own arguments (from /proc/self/cmdline) and working directory.
std::vector<std::string> current_process_args();

// The plugin. While building: hands over and exits with 0 when an instance takes the launch;
// waits up to `wait` while another copy holds the claim but takes no launch, and fails past it;
// otherwise claims and listens (replacing a socket a dead copy left) until the loop ends. The
// claim, and the socket's place, are kept until the process ends. `args` defaults to the
// process's own.
Plugin single_instance_plugin(SingleInstanceCallback callback,
                              std::optional<std::vector<std::string>> args = std::nullopt,
                              std::chrono::milliseconds wait = kSingleInstanceWait);

}  // namespace caldermoss::platform
