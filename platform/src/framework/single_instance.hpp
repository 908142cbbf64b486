#pragma once

// One running instance per user: the first launch listens on a Unix socket named from the
// bundle identifier; a later launch hands its arguments and working directory over and ends
// with status 0. Only peers of the same uid are heard.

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

// The process's own arguments (from /proc/self/cmdline) and working directory.
std::vector<std::string> current_process_args();

// The plugin. While building: hands over and exits with 0 when an instance runs; otherwise
// listens (replacing a stale socket) until the loop ends. `args` defaults to the process's own.
Plugin single_instance_plugin(SingleInstanceCallback callback,
                              std::optional<std::vector<std::string>> args = std::nullopt);

}  // namespace caldermoss::platform
