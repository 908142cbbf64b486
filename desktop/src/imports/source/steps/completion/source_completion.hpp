#pragma once

// What a source action found, as the import service takes it: the inspection, the receipt of an
// approval, and whether every process of the action is known to have stopped. The entry keeps the
// completion under submission until the service has acknowledged exactly that one, so a lost
// reply or a restart can deliver it again.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/copy/manager/source_copy_manager.hpp"
#include "imports/source/copy/manager/source_recovery/source_recovery.hpp"
#include "imports/source/review/types/source_review_types.hpp"
#include "imports/source/types/acquisition/source_acquisition_types.hpp"
#include "imports/source/worker_http/source_worker_http.hpp"
#include "imports/types/import_result.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::source_completion {

using source_acquisition_types::ReviewedDestination;
using source_copy_manager::CopyEntry;
using source_copy_manager::source_recovery::SourceOperation;
using source_copy_manager::source_recovery::WorkflowState;
using source_review_types::SourceInspection;
using source_review_types::SourceReviewReceipt;

inline constexpr std::string_view kOwnershipUnavailable =
    "Source completion ownership is unavailable.";
inline constexpr std::string_view kNotAcknowledged =
    "Source completion acknowledgment could not be confirmed.";

enum class EnvironmentFiles : std::uint8_t { present, absent, unknown };
inline constexpr auto kEnvironmentFilesNames =
    named_enum::name_table<EnvironmentFiles::unknown>({"present", "absent", "unknown"});
constexpr const auto& enum_names(EnvironmentFiles) {
  return kEnvironmentFilesNames;
}

struct SourceCompletion {
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::string operation_id;
  std::uint64_t source_revision = 0;
  SourceInspection inspection = source_review_types::BlockedInspection{};
  std::optional<SourceReviewReceipt> review;
  bool shutdown_confirmed = false;
  // Carried exactly when `review` is.
  std::optional<ReviewedDestination> destination;
  EnvironmentFiles environment_file_candidates = EnvironmentFiles::unknown;

  // All nine members in order, null for a missing review or destination.
  json::Value to_json() const;
  std::expected<std::string, json::WriteError> compact() const;
  // Members in any order; a missing review or destination reads as null; an unknown or repeated
  // member makes the record unreadable.
  static std::expected<SourceCompletion, json::ReadError> from_json(const json::Value& value);
  static std::expected<SourceCompletion, json::ReadError> read(std::string_view text);

  // A completion kept on disk still closes the service's open operation as the reply shows it.
  bool matches_check(const WorkflowState& reply, const SourceOperation& operation) const;
};

// The service's reply to a completion: the part this side checks, and the whole reply for the
// caller that shows it.
struct CompletionReply {
  WorkflowState state;
  json::Value raw;

  bool valid() const { return state.valid(); }
};
using Submitted = types::ImportResult<CompletionReply>;

// Stores the completion as the entry's pending one, sends it and, once the service has
// acknowledged it, clears it again unless a newer submission replaced it meanwhile.
std::expected<Submitted, std::string> submit_source_completion(
    SourceCompletion completion, CopyEntry& entry,
    const source_worker_http::NativeImportHttp& client);

// Delivering again what an entry of `service` or a journal kept, for reconciliation.
source_copy_manager::source_recovery::CompletionPort completion_port(
    source_copy_manager::NativeCopyImports service);

struct CompletionReplyForm {
  using type = source_completion::CompletionReply;
  static std::expected<source_completion::CompletionReply, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
};
}  // namespace caldermoss::imports::source_completion
