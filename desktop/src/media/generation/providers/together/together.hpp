#pragma once

// Together's side of a video job: the submission body, the reading of its job object (state,
// cost, result address, why it failed) and the account scope that ties a job to the key.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/strict_json.hpp"
#include "media/generation/contracts/contracts.hpp"

namespace caldermoss::media_generation::together {

using contracts::FailureCode;
using contracts::InputKind;
using contracts::InputRole;
using contracts::MediaFailure;
using contracts::MediaNativeClaim;

inline constexpr std::string_view kModel = "ByteDance/Seedance-2.5";
inline constexpr std::size_t kMaxJobIdBytes = 256;
inline constexpr std::size_t kMaxIdentifierBytes = 256;

// One verified input file, held whole while the body is built.
struct TogetherInput {
  std::string mime_type;
  std::string bytes;
  InputKind kind = InputKind::image;
  InputRole role = InputRole::first_frame;
};

struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Failed {
  FailureCode code = FailureCode::provider_failed;
  bool operator==(const Failed&) const = default;
};
struct Completed {
  std::string video_url;
  bool operator==(const Completed&) const = default;
};

struct TogetherJob {
  std::string id;
  std::optional<double> cost;
  std::variant<Pending, Failed, Completed> state;
};

json::Value request_body(const MediaNativeClaim& claim, const std::vector<TogetherInput>& inputs);
bool valid_job_id(std::string_view id);
// The reported cost in US dollars, when there is one.
std::expected<std::optional<double>, MediaFailure> cost(const json::Value& job);
// The SHA-256 of the organisation id's length, the organisation id and the project id.
std::expected<std::string, MediaFailure> scope(const json::Value& whoami);
// Failures here are output_invalid; callers report them as outcome_unknown.
std::expected<TogetherJob, MediaFailure> parse_job(
    const json::Value& job, std::optional<std::string_view> expected_id = std::nullopt);

}  // namespace caldermoss::media_generation::together
