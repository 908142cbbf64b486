/*
 * Builds the JSON that submits a video job and reads back the JSON that describes one. Nothing
 * here sends a request: callers pass in parsed values and get plain results or a MediaFailure.
 * Reading is strict, so a field it reads that has the wrong type is refused instead of being given
 * a default, and parse_job runs the cost and URL checks before it hands out a job. The functions
 * share no changing state, so no order of calls is needed.
 */
#include "media/generation/providers/together/together.hpp"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base64/base64.hpp"
#include "digest/digest.hpp"
#include "media/generation/providers/together/http/together_http.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::media_generation::together {
namespace {

const MediaFailure kUnreadable{FailureCode::output_invalid};

std::string data_url(const TogetherInput& input) {
  return "data:" + input.mime_type + ";base64," + base64::encode(input.bytes);
}

// Gives null both for a missing key and for a value that is not an object, so callers can chain
// lookups without testing the type first. The pointer looks into v and must not outlive it.
const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object())
    return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

bool is_string(const json::Value* v) {
  return v != nullptr && v->is_string();
}

// A missing or unlisted code becomes provider_failed; the comparison is exact, case included.
FailureCode failed_job_code(const std::optional<std::string>& code) {
  if (!code)
    return FailureCode::provider_failed;
  if (*code == "safetyBlocked" || *code == "moderationBlocked" || *code == "contentPolicyViolation")
    return FailureCode::safety_blocked;
  if (*code == "invalidDuration" || *code == "invalidParameter" || *code == "unsupportedParameter")
    return FailureCode::request_rejected;
  return FailureCode::provider_failed;
}

}  // namespace

json::Value request_body(const MediaNativeClaim& claim, const std::vector<TogetherInput>& inputs) {
  json::Value body = json::Value::object();
  body["model"] = std::string(named_enum::to_string(claim.model));
  body["prompt"] = claim.prompt;
  if (claim.output.resolution)
    body["resolution"] = std::string(named_enum::to_string(*claim.output.resolution));
  // The length goes out as text, so a duration of 8 is sent as the string "8".
  if (claim.output.duration_seconds)
    body["seconds"] = std::to_string(*claim.output.duration_seconds);
  if (claim.output.format == contracts::OutputFormat::webm)
    body["output_format"] = "WEBM";
  // Without inputs the body has no media key at all.
  if (inputs.empty())
    return body;
  json::Value media = json::Value::object();
  if (claim.mode == contracts::MediaMode::reference_to_video) {
    const std::array<std::pair<InputKind, const char*>, 3> groups{{
        {InputKind::image, "reference_images"},
        {InputKind::video, "reference_videos"},
        {InputKind::audio, "reference_audios"},
    }};
    // Each group keeps claim order, and an empty one leaves out its key: image, audio, image gives
    // two reference_images, one reference_audios and no reference_videos.
    for (const auto& [kind, key] : groups) {
      json::Value urls = json::Value::array();
      for (const auto& input : inputs)
        if (input.kind == kind)
          urls.push_back(data_url(input));
      if (!urls.empty())
        media[key] = std::move(urls);
    }
  } else {
    json::Value frames = json::Value::array();
    // In this branch each input becomes a frame whatever its kind, and a role other than
    // first_frame is sent as last.
    for (const auto& input : inputs)
      frames.push_back({{"input_image", data_url(input)},
                        {"frame", input.role == InputRole::first_frame ? "first" : "last"}});
    media["frame_images"] = std::move(frames);
  }
  body["media"] = std::move(media);
  return body;
}

// The ranges are spelled out in ASCII, so the locale has no say, and a slash, dot, space or
// percent sign is refused.
bool valid_job_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxJobIdBytes)
    return false;
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// Keeps three outcomes apart: an absent or null outputs or cost means no cost, a finite number
// from zero up is a cost, and anything else there is a failure. So 0 is a reported cost and not a
// missing one.
std::expected<std::optional<double>, MediaFailure> cost(const json::Value& job) {
  const json::Value* outputs = member(job, "outputs");
  if (outputs == nullptr || outputs->is_null())
    return std::nullopt;
  if (!outputs->is_object())
    return std::unexpected(kUnreadable);
  const json::Value* amount = member(*outputs, "cost");
  if (amount == nullptr || amount->is_null())
    return std::nullopt;
  if (!amount->is_number())
    return std::unexpected(kUnreadable);
  const double value = amount->get<double>();
  if (!std::isfinite(value) || value < 0)
    return std::unexpected(kUnreadable);
  return value;
}

std::expected<std::string, MediaFailure> scope(const json::Value& whoami) {
  const json::Value* org = member(whoami, "organization_id");
  const json::Value* project = member(whoami, "project_id");
  if (!is_string(org) || !is_string(project))
    return std::unexpected(kUnreadable);
  const auto& o = org->get_ref<const std::string&>();
  const auto& p = project->get_ref<const std::string&>();
  if (o.empty() || o.size() > kMaxIdentifierBytes || p.empty() || p.size() > kMaxIdentifierBytes)
    return std::unexpected(kUnreadable);
  // The length prefix keeps ("ab", "c") and ("a", "bc") apart.
  std::string framed(8, '\0');
  // Writes the length as eight big-endian bytes, lowest byte last: 256 puts 0 in byte 7 and 1 in
  // byte 6, and the rest stay 0.
  std::uint64_t n = o.size();
  for (int i = 7; i >= 0; --i, n >>= 8)
    framed[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
  framed += o;
  framed += p;
  auto hex = digest::sha256_hex(framed);
  if (!hex)
    return std::unexpected(kUnreadable);
  return std::move(*hex);
}

// Identity and cost are checked before the status, so a wrong id, another model or a malformed
// cost refuses the job even when it is only queued.
std::expected<TogetherJob, MediaFailure> parse_job(const json::Value& job,
                                                   std::optional<std::string_view> expected_id) {
  const json::Value* id = member(job, "id");
  if (!is_string(id) || !valid_job_id(id->get_ref<const std::string&>()) ||
      (expected_id && id->get_ref<const std::string&>() != *expected_id))
    return std::unexpected(kUnreadable);
  const json::Value* model = member(job, "model");
  if (!is_string(model) || *model != kModel)
    return std::unexpected(kUnreadable);
  auto amount = cost(job);
  if (!amount)
    return std::unexpected(amount.error());
  TogetherJob out{id->get<std::string>(), *amount, Pending{}};
  const json::Value* status = member(job, "status");
  if (!is_string(status))
    return std::unexpected(kUnreadable);
  const auto& s = status->get_ref<const std::string&>();
  if (s == "queued" || s == "in_progress")
    return out;
  if (s == "completed") {
    const json::Value::json_pointer at("/outputs/video_url");
    if (!job.contains(at) || !job.at(at).is_string())
      return std::unexpected(kUnreadable);
    const auto& url = job.at(at).get_ref<const std::string&>();
    if (url.size() > together_http::kMaxUrlBytes)
      return std::unexpected(kUnreadable);
    if (auto checked = together_http::validate_url(url); !checked)
      return std::unexpected(checked.error());
    out.state = Completed{url};
    return out;
  }
  if (s == "canceled" || s == "cancelled") {
    out.state = Failed{FailureCode::provider_failed};
    return out;
  }
  if (s == "failed") {
    // The message must be there as text, though it is not kept. A missing or null code is allowed
    // and ends as provider_failed.
    const json::Value* error = member(job, "error");
    if (error == nullptr || !error->is_object() || !is_string(member(*error, "message")))
      return std::unexpected(kUnreadable);
    const json::Value* code = member(*error, "code");
    if (code != nullptr && !code->is_null() && !code->is_string())
      return std::unexpected(kUnreadable);
    out.state = Failed{failed_job_code(code != nullptr && code->is_string()
                                           ? std::optional(code->get<std::string>())
                                           : std::nullopt)};
    return out;
  }
  return std::unexpected(kUnreadable);
}

}  // namespace caldermoss::media_generation::together
