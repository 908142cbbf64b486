#pragma once

// One running copy per data folder: the first launch claims the folder for the rest of its life
// and listens on a Unix socket whose place it writes into the claim; a later launch, from any
// session, reads that place, checks who listens and hands its arguments and working directory
// over, then ends with status 0. Only peers of the same uid are heard, either way. The kernel
// lets go of the claim when the process is gone, so a launch that meets a copy still ending (no
// longer listening) waits for it rather than run beside it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "unix_socket/claim_record.hpp"

namespace caldermoss::platform {

// Called on the main thread of the running instance with a second launch's arguments
// (argument 0 first) and working directory. False when the instance will not serve it (it has
// begun to quit): the launch is then told to wait for its end and come up itself.
using SingleInstanceCallback =
    std::function<bool(App&, std::vector<std::string> args, std::string cwd)>;

// What a start found when it asked for the data folder's claim.
enum class ClaimOutcome {
  claimed,        // this process holds it now, until it ends
  handed_over,    // the copy that holds it took the launch
  not_answering,  // a copy holds it and cannot be reached, or took nothing
  interrupted,    // SIGTERM or SIGINT came while the start waited for a copy ending
  // The folder is missing, or is not a folder of this user (a link or a file in its place,
  // another user's): nothing was made or claimed, and the start's own checks of the folder decide.
  deferred,
  // A folder of this user where the claim cannot be made or written (read-only, full).
  cannot_make,
  // A launch that only hands a request over met no copy to take it (or waited for one that was
  // quitting until it ended), and took nothing itself.
  not_taken,
};

// The one line a start that meets a copy it cannot reach ends with.
inline constexpr std::string_view kCopyDoesNotAnswer = detail::kNotAnsweringText;

// How long a launch waits for a copy that holds the claim without taking launches (one starting,
// or one ending): longer than the longest end of the application.
inline constexpr std::chrono::milliseconds kSingleInstanceWait = std::chrono::minutes(3);
// How long a claim may be held with no record of a copy that runs (nothing written, or what an
// ended copy left) before its holder is taken for a program that is not a copy (a backup tool's
// lock): a starting copy writes its record at once.
inline constexpr std::chrono::milliseconds kNoRecordGrace = std::chrono::seconds(3);

// Takes the claim of `data_dir` for the rest of the process, or hands `args` and `cwd` to the copy
// that holds it. The claim's file is made only in a folder of this user. The holder is found from
// the folder alone, whatever runtime folder either start has, and is told nothing before its user
// is known to be ours. It is offered the launch once; a copy still starting or ending (or quitting)
// is waited for, up to `wait` or until stop_waiting_for_claim(). A holder whose lock names a
// process, or whose file names no copy that runs for `no_record`, is not a copy. The claim counts
// only while the file held is the one at its name: looked at once taken and after every wait, and
// watched from then on. Every error is one
// line for the user. Claimed once per process: a later call for the same folder finds it held by
// this process. A copy that listens at `listener` (where a copy for this path listens) takes the
// launch too: its folder moved away, it takes the claim at the path again itself.
std::expected<ClaimOutcome, Error> claim_data_folder(
    const std::filesystem::path& data_dir, const std::vector<std::string>& args,
    const std::string& cwd, std::chrono::milliseconds wait = kSingleInstanceWait,
    std::chrono::milliseconds no_record = kNoRecordGrace,
    const std::filesystem::path& listener = {});

// Where a copy of the application `identifier` on `data_dir` listens, by the folder's real path:
// what claim_data_folder is given as `listener`. Empty while there is no folder to name.
std::filesystem::path instance_listener(std::string_view identifier,
                                        const std::filesystem::path& data_dir);

// Ends a wait of claim_data_folder at once, with `interrupted`. Safe from any thread.
void stop_waiting_for_claim();

// This process's launch is a request for the copy that holds the claim and nothing more: a copy
// that is quitting is waited for as before, but the claim is never taken (`not_taken`).
void claim_only_to_hand_over();

// Sends args and cwd to the listener at `socket`, once its user is known to be ours. True when it
// took them; false when the socket is there but nobody listens on it, or its copy has begun to
// quit; an error when it is gone, is another user's, or took the launch without an answer.
std::expected<bool, Error> hand_over_to_running_instance(const std::filesystem::path& socket,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd);

// The process's own arguments (from /proc/self/cmdline) and working directory.
std::vector<std::string> current_process_args();

// The plugin. While building: takes the claim of the application's data folder unless this
// process holds it already (claim_data_folder: exits with 0 when the holder took the launch, fails
// when it does not answer), then listens (replacing a socket a dead copy left) until the loop
// ends, and writes where into the claim. The claim stays on the file at the claim's name until
// the loop ends, whatever replaces, empties, removes or mounts over it or moves or mounts over its
// folder or one on the way to it; where another copy took that file first, both copies say so.
// A start that finds the claim at the path free while a copy for this path listens under the
// path's name hands its launch to that copy. `args` defaults to the process's own.
Plugin single_instance_plugin(SingleInstanceCallback callback,
                              std::optional<std::vector<std::string>> args = std::nullopt,
                              std::chrono::milliseconds wait = kSingleInstanceWait);

}  // namespace caldermoss::platform
