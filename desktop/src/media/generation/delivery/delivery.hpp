#pragma once

// What an unfinished provider-file delivery hands back and forth with the agent service, the
// diagnostic of a failed delivery, the usage counters, and the facts an attempt reports even when
// it fails.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::media_generation::delivery {

// 1 to 128 of [A-Za-z0-9_-].
bool valid_file_id(std::string_view id);
// 1 to 128 of [A-Za-z0-9._:-].
bool valid_credential_revision(std::string_view revision);
// "files/" and a valid id.
bool valid_provider_file_name(std::string_view name);

struct MediaUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> cached_tokens;
  std::optional<std::uint64_t> thought_tokens;
  std::optional<std::uint64_t> video_output_tokens;
  bool operator==(const MediaUsage&) const = default;
};
// Only the counters that are set; {} when none is.
json::Value to_json(const MediaUsage& usage);

struct RetrievalClaim {
  std::string output_file;
  std::vector<std::string> files;
  std::optional<std::string> interaction;
  std::optional<std::string> credential_revision;

  // The id after the "files/" prefixes.
  std::string output_file_id() const;
};
// The claim's object at `path`: every member known, no other.
std::expected<RetrievalClaim, json::ReadError> read_retrieval_claim(const json::Value& value,
                                                                    std::string_view path = {});

struct RetrievalCheckpoint {
  std::string output_file;
  std::vector<std::string> files;
  std::optional<std::string> interaction;
  std::optional<MediaUsage> usage;
  std::string credential_revision;
};
// All five members, absent ones as null, in declaration order. A phase report puts the same
// members in key order; that is the writer's business there.
json::Value to_json(const RetrievalCheckpoint& checkpoint);

enum class DeliveryStage : std::uint8_t {
  metadata,
  wait,
  request,
  redirect,
  stream,
  write,
  validation
};
inline constexpr auto kDeliveryStageNames = named_enum::name_table<DeliveryStage::validation>(
    {"metadata", "wait", "request", "redirect", "stream", "write", "validation"});
constexpr const auto& enum_names(DeliveryStage) {
  return kDeliveryStageNames;
}

enum class DeliveryReason : std::uint8_t {
  not_found,
  file_failed,
  identity_mismatch,
  metadata_invalid,
  processing_timeout,
  http_status,
  redirect_rejected,
  redirect_limit,
  transport,
  interrupted,
  timeout,
  canceled,
  too_large,
  write_failed,
  invalid_media,
  credential_rejected,
  quota_exhausted,
};
inline constexpr auto kDeliveryReasonNames =
    named_enum::name_table<DeliveryReason::quota_exhausted>(
        {"not_found", "file_failed", "identity_mismatch", "metadata_invalid", "processing_timeout",
         "http_status", "redirect_rejected", "redirect_limit", "transport", "interrupted",
         "timeout", "canceled", "too_large", "write_failed", "invalid_media", "credential_rejected",
         "quota_exhausted"});
constexpr const auto& enum_names(DeliveryReason) {
  return kDeliveryReasonNames;
}

// The canonical status codes 1 to 16; there is no value for OK.
enum class RpcCode : std::uint8_t {
  cancelled,
  unknown,
  invalid_argument,
  deadline_exceeded,
  not_found,
  already_exists,
  permission_denied,
  resource_exhausted,
  failed_precondition,
  aborted,
  out_of_range,
  unimplemented,
  internal,
  unavailable,
  data_loss,
  unauthenticated,
};
inline constexpr auto kRpcCodeNames = named_enum::name_table<RpcCode::unauthenticated>(
    {"CANCELLED", "UNKNOWN", "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND", "ALREADY_EXISTS",
     "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE",
     "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"});
constexpr const auto& enum_names(RpcCode) {
  return kRpcCodeNames;
}
// The string at /error/status when it is exactly one of the codes.
std::optional<RpcCode> rpc_code_from_error_body(const json::Value& body);

struct DeliveryDiagnostic {
  std::optional<std::uint16_t> http_status;
  DeliveryStage stage = DeliveryStage::request;
  DeliveryReason reason = DeliveryReason::transport;
  std::optional<RpcCode> rpc_code;
  bool operator==(const DeliveryDiagnostic&) const = default;
};
json::Value to_json(const DeliveryDiagnostic& diagnostic);

// Lent to the flows; whatever they record reaches the result, failed or not.
struct DeliveryFacts {
  std::optional<MediaUsage> usage;
  std::optional<double> cost_usd;
  std::optional<RetrievalCheckpoint> retrieval;
  std::optional<std::string> provider_scope;
  std::optional<std::string> provider_operation;
  std::optional<std::string> output_expires_at;
};

}  // namespace caldermoss::media_generation::delivery
