#pragma once

// The records of one imported command between the agent service and its native owner: what to
// run (the common part of a grant with its launch and target), what to feed it (a polled input
// batch) and what happened (the events appended back, the exit's consumer receipt). Readers are
// strict: unknown, missing and null-for-required members refuse the record whole, and each also
// takes the array form (member values in declared order, exactly as many as the record has).
// Value rules are not checked here; the grant's `valid()` and the target's resolution apply them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "file_access/stage_identity.hpp"
#include "guard_stream_types/guard_stream_types.hpp"
#include "imports/source/guard/guard_records.hpp"
#include "imports/source/process_sources/source_process_sources.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "source_stream_process/source_stream_process.hpp"

namespace caldermoss::imports::process_types {

using file_access::StageIdentity;
using guard_stream_types::StreamInput;
using json::ReadError;
using json::Value;
using source_guard::NativeProcessGrant;
using source_process_sources::DirectSourceAdmission;
using source_process_sources::ProcessSource;
using source_stream_process::OutputMode;

inline constexpr std::string_view kNoReceiptVariant =
    "data did not match any variant of untagged enum ProcessConsumerReceipt";
inline constexpr std::string_view kNoAdmissionVariant =
    "data did not match any variant of untagged enum WorkSourceAdmission";
inline constexpr std::string_view kConsumerReceiptKind = "project_import_work_consumer";

inline constexpr std::size_t kMaxLaunchBytes = 2097152;
inline constexpr std::size_t kMaxLaunchArgs = 4096;
inline constexpr std::size_t kMaxLaunchArgBytes = 65536;
inline constexpr std::size_t kMaxLaunchEnvironment = 512;

// ---- targets ----

struct ProcessWorkspace {
  std::string path;
  StageIdentity identity;
  std::string revision;
  std::string cwd;

  bool operator==(const ProcessWorkspace&) const = default;
};

struct TaskProviderTarget {
  std::string provider;
  std::string taskId;
  std::string runId;
  std::string worktreeId;
  std::optional<std::string> branch;
  ProcessWorkspace workspace;

  bool operator==(const TaskProviderTarget&) const = default;
};

struct PreviewTarget {
  std::optional<std::string> configurationDigest;
  std::string previewId;
  std::string sessionRef;
  ProcessWorkspace workspace;

  bool operator==(const PreviewTarget&) const = default;
};

struct PreviewQaTarget {
  std::string attemptRef;
  std::string configurationDigest;
  std::string previewId;
  std::string sessionRef;
  ProcessWorkspace workspace;

  bool operator==(const PreviewQaTarget&) const = default;
};

struct PreviewCheckoutTarget {
  std::optional<std::string> planRef;
  std::string previewId;
  std::string sessionRef;
  ProcessWorkspace workspace;

  bool operator==(const PreviewCheckoutTarget&) const = default;
};

enum class TargetKind { task_provider, preview, preview_qa, preview_checkout };
std::string_view to_string(TargetKind kind);

struct ProcessTarget {
  // Index order is TargetKind's.
  std::variant<TaskProviderTarget, PreviewTarget, PreviewQaTarget, PreviewCheckoutTarget> value;

  bool operator==(const ProcessTarget&) const = default;

  TargetKind kind() const { return static_cast<TargetKind>(value.index()); }
  // Any of the three preview kinds.
  bool is_preview() const { return kind() != TargetKind::task_provider; }
  const ProcessWorkspace& workspace() const;
  // The preview kinds' identifier; none for a task provider.
  std::optional<std::string> preview_id() const;

  static std::expected<ProcessTarget, ReadError> from_json(const Value& value,
                                                           std::string_view path = {});
  // `kind` first, then the variant's members in declared order.
  Value to_json() const;
  // Every object's members in ascending order of their names: the form the guard files keep.
  Value to_sorted_json() const;
};

// ---- what to run ----

struct ProcessLaunch {
  std::string program;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;  // ordered by name
  std::optional<std::uint64_t> timeoutMs;
  OutputMode outputMode = OutputMode::text;

  bool operator==(const ProcessLaunch&) const = default;

  static std::expected<ProcessLaunch, ReadError> from_json(const Value& value,
                                                           std::string_view path = {});
  Value to_json() const;
  // The compact JSON text, written only to measure it against kMaxLaunchBytes.
  std::string write() const;
};

struct ProcessCommon {
  std::string jobRef;
  std::string nativeGeneration;
  std::string sidecarGeneration;
  std::string importRef;
  std::string projectId;
  std::uint64_t importRevision = 0;
  std::string workspaceGrantId;
  ProcessSource source;
  NativeProcessGrant processGrant;
  ProcessTarget target;
  ProcessLaunch launch;

  // `value` is the grant object with its own members taken out; exactly these eleven remain.
  static std::expected<ProcessCommon, ReadError> from_json(const Value& value,
                                                           std::string_view path = {});
};

// ---- what to feed it ----

struct ProcessInputBatch {
  bool current = false;
  std::vector<StreamInput> inputs;

  bool valid() const { return true; }
  static std::expected<ProcessInputBatch, ReadError> from_json(const Value& value,
                                                               std::string_view path = {});
};

// The reply of the ready request and of every delivered event.
struct ExecutionAcknowledged {
  bool accepted = false;
  bool current = false;

  bool operator==(const ExecutionAcknowledged&) const = default;
  bool valid() const { return true; }
  static std::expected<ExecutionAcknowledged, ReadError> from_json(const Value& value,
                                                                   std::string_view path = {});
  Value to_json() const;
};

// ---- what happened ----

struct WorkSourceAdmission {
  DirectSourceAdmission direct;

  bool operator==(const WorkSourceAdmission&) const = default;
  static std::expected<WorkSourceAdmission, ReadError> from_json(const Value& value,
                                                                 std::string_view path = {});
  Value to_json() const;
};

struct ProcessConsumerReceipt {
  std::string receiptRef;
  std::string jobRef;
  std::string importRef;
  std::string projectId;
  std::uint64_t importRevision = 0;
  std::string workspaceGrantId;
  WorkSourceAdmission sourceAdmission;
  ProcessTarget target;
  std::string consumer;  // "task_provider" or "preview"
  std::optional<std::uint64_t> metadataRevision;
  std::vector<std::string> approvedKeys;
  std::string nativeGeneration;
  std::string sidecarGeneration;
  std::string channel;  // "codex_shell_policy", "claude_env_file" or "direct_environment"
  std::optional<std::string> policyReceiptRef;
  std::optional<std::string> executionReceiptRef;
  std::string settlementRef;
  bool shutdownConfirmed = false;
  bool cleanupConfirmed = false;
  std::string createdAt;

  bool operator==(const ProcessConsumerReceipt&) const = default;
  static std::expected<ProcessConsumerReceipt, ReadError> from_json(const Value& value,
                                                                    std::string_view path = {});
  // `kind` first; members in declared order.
  Value to_json() const;
};

struct StartedEvent {
  bool operator==(const StartedEvent&) const = default;
};
struct StdoutEvent {
  std::string data;
  bool operator==(const StdoutEvent&) const = default;
};
struct StderrEvent {
  std::string data;
  bool operator==(const StderrEvent&) const = default;
};
struct ExitEvent {
  std::optional<std::int32_t> exitCode;
  std::optional<std::string> signal;
  std::string settlementRef;
  bool shutdownConfirmed = false;
  bool cleanupConfirmed = false;
  std::optional<ProcessConsumerReceipt> consumerReceipt;
  std::optional<std::string> policyReceiptRef;
  std::optional<std::string> executionReceiptRef;  // left out when none
  std::optional<std::string> trackedBefore;
  std::optional<std::string> trackedAfter;

  bool operator==(const ExitEvent&) const = default;
};
struct FaultEvent {
  std::string code;
  bool shutdownConfirmed = false;
  bool operator==(const FaultEvent&) const = default;
};

enum class EventKind { started, stdout_data, stderr_data, exit, fault };
// "started", "stdout", "stderr", "exit", "fault".
std::string_view to_string(EventKind kind);

struct ProcessEvent {
  // Index order is EventKind's.
  std::variant<StartedEvent, StdoutEvent, StderrEvent, ExitEvent, FaultEvent> value;

  bool operator==(const ProcessEvent&) const = default;

  EventKind kind() const { return static_cast<EventKind>(value.index()); }
  // An exit or a fault: nothing follows it.
  bool terminal() const { return kind() == EventKind::exit || kind() == EventKind::fault; }
  const ExitEvent* exit() const { return std::get_if<ExitEvent>(&value); }

  static ProcessEvent started() { return {StartedEvent{}}; }
  static ProcessEvent stdout_data(std::string data) { return {StdoutEvent{std::move(data)}}; }
  static ProcessEvent stderr_data(std::string data) { return {StderrEvent{std::move(data)}}; }
  static ProcessEvent fault(std::string code, bool shutdown_confirmed) {
    return {FaultEvent{std::move(code), shutdown_confirmed}};
  }

  static std::expected<ProcessEvent, ReadError> from_json(const Value& value,
                                                          std::string_view path = {});
  // From JSON text: a member given twice is refused.
  static std::expected<ProcessEvent, ReadError> read(std::string_view text);
  Value to_json() const;
  // Compact; cannot fail, every text was read or built as UTF-8.
  std::string write() const;
};

struct ProcessInputBatchForm {
  using type = process_types::ProcessInputBatch;
  static std::expected<process_types::ProcessInputBatch, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
};

struct ExecutionAcknowledgedForm {
  using type = process_types::ExecutionAcknowledged;
  static std::expected<process_types::ExecutionAcknowledged, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const process_types::ExecutionAcknowledged& r, json::Value& out);
};

}  // namespace caldermoss::imports::process_types
