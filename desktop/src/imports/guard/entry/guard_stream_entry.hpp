#pragma once

// The guard child: it checks its first line and the guard directory it names, runs the launch's
// program with its output masked, reports every step as an event line and settles the guard
// before it reports the end.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "guard_stream_types/guard_stream_types.hpp"
#include "imports/source/guard/guard_directory.hpp"
#include "source_git_process/source_git_process.hpp"

namespace caldermoss::imports::guard_stream_entry {

using guard_stream_types::SourceFault;
using guard_stream_types::StreamLaunch;

inline constexpr std::string_view kIntentFile = "stream-intent.json";
inline constexpr std::string_view kFailureFile = "stream-failure.json";
inline constexpr std::string_view kProcessViewFile = "process-view.json";

// Where a guard child's job can be seen from: its pid namespace and the /proc it read, written by
// the guard child before anything of its job starts. A later run in another namespace, or with
// another /proc, finds none of the job's processes whether they run or not, so what it would
// prove of them proves nothing. Read back as a hint of where to look, not as proof.
// The kernel hands a namespace's number to the next one made once it is gone, so the namespace is
// also known by its first process, which it ends with: that process's start in clock ticks since
// boot, as the machine's clock counts them whatever time namespace the child is in, and the boot.
// Records of earlier versions leave them out, as they did for a child whose clocks were offset
// from the machine's.
// {"pidNamespace","namespaceDevice","procDevice","firstStart","bootId"}, the last two optional,
// nothing else accepted.
struct ProcessView {
  std::uint64_t pid_namespace = 0;     // the inode of /proc/self/ns/pid
  std::uint64_t namespace_device = 0;  // the device of that file
  std::uint64_t proc_device = 0;       // the device of /proc
  std::optional<std::uint64_t> first_start;
  std::optional<std::string> boot_id;

  // This process's own; DependencyUnavailable when /proc does not answer.
  static std::expected<ProcessView, SourceFault> current();
  static std::expected<ProcessView, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
  friend bool operator==(const ProcessView&, const ProcessView&) = default;
};

// Whether this process sees the job of `guard`: it sees it as its guard child did (the same
// namespace, told from a later one with its number by its first process, and the same /proc), or
// it runs in the machine's first pid namespace, which every process is in, and the recorded
// namespace is its own or is gone: its first process is gone, or, for a record without one, no
// process is left in it. A guard without the record is taken as seen where it was left by a
// version that wrote none; one whose child would have written it, and one whose record cannot be
// read, count as a view this process cannot match, except from the machine's first namespace.
std::expected<bool, SourceFault> sees_job_of(const source_guard::GuardDirectory& guard);

// Whether the pid namespace `view` names still has its first process, as seen from the machine's
// first namespace: a live process started at the recorded moment that is the first of its own
// namespace, and of that one where its namespace can be read (one that cannot counts). False for a
// record of another boot or without a first process.
std::expected<bool, SourceFault> first_process_lives(const ProcessView& view);

// The first line a guard child reads.
struct GuardInit {
  std::string markerDirectory;
  source_guard::GuardBinding binding;
  std::optional<StreamLaunch> stream;

  static std::expected<GuardInit, json::ReadError> read(std::string_view text);
  // The line to send, newline included; refused when over the line limit.
  std::expected<secret::SecretString, SourceFault> line() const;
};

// Runs one stream; `input` continues after the first line.
std::expected<void, SourceFault> run(int input, int output,
                                     const source_guard::GuardDirectory& guard,
                                     const StreamLaunch& launch,
                                     source_git_process::GitProcess& slot);

// The whole guard mode on this process's standard input and output: 0 or 1.
int guard_main(int input, int output);

}  // namespace caldermoss::imports::guard_stream_entry
