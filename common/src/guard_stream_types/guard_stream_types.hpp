#pragma once

// The records that cross the guard child's process boundary: what a guarded stream runs (its
// launch and the intent the parent stored beside it), the event lines the child reports and the
// input lines the parent sends. Readers refuse anything they do not list.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "secret/secret_buffer.hpp"
#include "source_fault/source_fault.hpp"
#include "source_stream_process/source_stream_process.hpp"

namespace caldermoss::guard_stream_types {

using source_fault::SourceFault;
using source_stream_process::OutputMode;
using source_stream_process::StreamProvider;

inline constexpr std::size_t kMaxLineBytes = 2097152;

enum class StreamTargetKind { verification, preview, task };

std::string_view to_string(StreamTargetKind kind);
std::string_view to_string(OutputMode mode);
std::string_view to_string(StreamProvider provider);

struct StreamTarget {
  StreamTargetKind kind = StreamTargetKind::task;
  std::string root;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string cwd = ".";

  bool operator==(const StreamTarget&) const = default;
};

struct StreamIntent {
  std::string launchRef;
  std::string commandDigest;
  StreamTarget target;
  std::optional<std::uint64_t> timeoutMs;
  std::optional<std::uint64_t> maximumOutputBytes;
  OutputMode outputMode = OutputMode::text;
  std::optional<StreamProvider> provider;

  bool operator==(const StreamIntent&) const = default;
  // Equal in every member, `root` compared as a path so that doubled or trailing separators and
  // "." components do not count.
  bool same_as(const StreamIntent& other) const;

  json::Value to_json() const;
  static std::expected<StreamIntent, json::ReadError> from_json(const json::Value& value,
                                                                std::string_view path = {});
  static std::expected<StreamIntent, json::ReadError> read(std::string_view text);
  std::expected<std::string, json::WriteError> write() const;
};

// Environment values are zeroed when released; the names are not secret.
using Environment = std::map<std::string, secret::SecretString>;

struct StreamLaunch {
  StreamIntent intent;
  std::string program;
  std::vector<std::string> args;
  Environment environment;
  Environment projectEnvironment;

  // Every plain and project value is zeroed on release by SecretString.
  static std::expected<StreamLaunch, json::ReadError> from_json(const json::Value& value,
                                                                std::string_view path = {});
  static std::expected<StreamLaunch, json::ReadError> read(std::string_view text);
  // The JSON value holds the secret values in ordinary memory: zero it after use.
  json::Value to_json() const;
  std::expected<std::string, json::WriteError> write() const;
};

// The compact JSON array [program, [args...]] whose SHA-256 is the command digest.
std::string command_text(std::string_view program, const std::vector<std::string>& args);
std::string command_digest(std::string_view program, const std::vector<std::string>& args);

// The first failing rule, in a fixed order; EvidenceIncomplete for all but the working directory.
std::expected<void, SourceFault> validate(const StreamLaunch& launch);

// Overwrites every string inside `value` with zeros, member names left as they are.
void zero(json::Value& value);

// ---- event lines (child to parent) ----

struct StreamEvent {
  enum class Kind { started, delivery_ready, stdout_data, stderr_data, exit, fault };
  Kind kind = Kind::started;
  std::string data;                    // stdout_data, stderr_data
  std::optional<std::int32_t> code;    // exit
  std::optional<std::int32_t> signal;  // exit
  std::optional<SourceFault> fault;    // fault
  bool shutdownConfirmed = false;      // fault
  // fault: true where the job could not start for the user's process limit (nothing of it ran)
  std::optional<bool> processLimit;

  static StreamEvent exit_from_status(std::int32_t raw_status);
  static StreamEvent failed(SourceFault fault, bool shutdown_confirmed);

  bool operator==(const StreamEvent&) const = default;
  std::expected<std::string, json::WriteError> write() const;
  static std::expected<StreamEvent, json::ReadError> read(std::string_view line);
};

// ---- input lines (parent to child) ----

inline constexpr std::string_view kClaudeShutdown = "claude_interrupt_acknowledged_and_drained_v1";

struct StreamInput {
  using Kind = source_stream_process::StreamInput::Kind;
  Kind kind = Kind::input;
  std::uint64_t sequence = 0;
  secret::SecretString data;      // input
  bool providerShutdown = false;  // end

  // The JSON text is copied into zeroed memory and the parse's own copy zeroed.
  std::expected<secret::SecretString, json::WriteError> write() const;
  static std::expected<StreamInput, json::ReadError> read(std::string_view line);
  // The runner's form of the record.
  source_stream_process::StreamInput to_runner() &&;
};

}  // namespace caldermoss::guard_stream_types
