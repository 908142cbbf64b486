#pragma once

// The owner child of a Docker preview job: this executable started again with
// --forvale-preview-docker-owner. It reads the job's start-up line, proves the job directory, the
// stored grant and the checkout, holds the job's owner lock for its whole life, runs the Docker
// work with its output streamed as event lines, checks that every resource it created is gone and
// that the checkout's tracked files did not change, and records the outcome as result.json.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "source_fault/source_fault.hpp"

namespace caldermoss::previews::docker_owner_process {

using source_fault::SourceFault;

inline constexpr std::string_view kOwnerFlag = "--forvale-preview-docker-owner";
inline constexpr std::string_view kResultFile = "result.json";

struct Dispatch {
  bool handled = false;
  bool failed = false;
};

// `args` from the program name on. Not handled unless argument 1 is exactly the owner flag; any
// further argument fails before standard input is read.
Dispatch dispatch(std::span<const std::string_view> args, int input, int output);

// The whole owner flow on `input` and `output`; success once result.json is written and the lock
// released. A job that already has its final event when the lock is taken is left untouched.
std::expected<void, SourceFault> run_owner(int input, int output);

// What a job's finished event says about it.
struct Verdict {
  std::string result;
  std::optional<std::string> reason;
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// `run`: the raw wait status of the last Docker command, or the fault that ended the run.
Verdict verdict(bool cleanup_confirmed, bool stopped, bool tracked_unchanged,
                const std::expected<std::int32_t, SourceFault>& run);

// The exit code of a normal exit; nothing for a fault or a signal.
std::optional<std::int32_t> exit_code(const std::expected<std::int32_t, SourceFault>& run);

}  // namespace caldermoss::previews::docker_owner_process
