/*
 * Builds the phase messages of an attempt and posts them to the sidecar. For a received reply, the
 * provider decides which reader fills the usage map; both readers write the same style of counter
 * names, so the receiver need not know whose reply it was. Counters that are missing or malformed
 * are left out and never fail the phase. post_phase sends the resulting JSON and records an
 * accepted submission in the caller's atomic flag.
 */
#include "media/images/usage/usage.hpp"

#include <nlohmann/json.hpp>

#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::image_generation::usage {
namespace {

// 2^53 - 1, or 9007199254740991: above it, a reader that keeps JSON numbers as doubles can no
// longer tell neighbouring integers apart.
constexpr std::uint64_t kLargestExact = (std::uint64_t{1} << 53) - 1;

// A count only when it is a non-negative integer.
void take(UsageMap& map, const std::string& name, const json::Value* value) {
  // A negative number, a fraction or a string leaves the map untouched, so the counter is absent
  // instead of zero.
  if (value != nullptr && value->is_number_unsigned())
    map[name] = value->get<std::uint64_t>();
}

const json::Value* member(const json::Value& object, std::string_view name) {
  if (!object.is_object())
    return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void openai_counts(UsageMap& map, const json::Value& usage) {
  // Renamed to the Gemini style: input_tokens becomes total_input_tokens, while total_tokens keeps
  // its name.
  for (std::string_view total : {"total_tokens", "input_tokens", "output_tokens"}) {
    const std::string name =
        total == "total_tokens" ? std::string(total) : "total_" + std::string(total);
    take(map, name, member(usage, total));
  }
  if (const json::Value* input = member(usage, "input_tokens_details"))
    take(map, "total_cached_tokens", member(*input, "cached_tokens"));
  // Flattens the nested details: text_tokens inside input_tokens_details becomes
  // input_tokens_by_modality_text.
  for (std::string_view side : {"input_tokens", "output_tokens"}) {
    const json::Value* details = member(usage, std::string(side) + "_details");
    if (details == nullptr)
      continue;
    for (std::string_view modality : {"text", "image"}) {
      take(map, std::string(side) + "_by_modality_" + std::string(modality),
           member(*details, std::string(modality) + "_tokens"));
    }
  }
}

void gemini_counts(UsageMap& map, const json::Value& usage) {
  for (const char* name :
       {"total_input_tokens", "initial_input_tokens", "total_output_tokens", "total_thought_tokens",
        "total_cached_tokens", "total_tool_use_tokens", "total_tokens"})
    take(map, name, member(usage, name));
  // Here the modalities come as a list: an entry with modality "text" and tokens 12 under
  // input_tokens_by_modality gives input_tokens_by_modality_text = 12.
  for (std::string_view list : {"input_tokens", "output_tokens", "cached_tokens"}) {
    const json::Value* entries = member(usage, std::string(list) + "_by_modality");
    if (entries == nullptr || !entries->is_array())
      continue;
    for (const json::Value& entry : *entries) {
      const json::Value* modality = member(entry, "modality");
      if (modality == nullptr || !modality->is_string())
        continue;
      const auto& name = modality->get_ref<const std::string&>();
      // The modality becomes part of a counter name, so only known values pass; otherwise the
      // reply could add arbitrary names to the map.
      if (name != "text" && name != "image" && name != "video" && name != "audio" &&
          name != "document")
        continue;
      // A later entry of the same modality replaces an earlier one.
      take(map, std::string(list) + "_by_modality_" + name, member(entry, "tokens"));
    }
  }
}

}  // namespace

// A null body or another provider still yields a response_received phase, just with no counts.
ImagePhase ImagePhase::received(std::string_view provider, const json::Value* body) {
  ImagePhase phase;
  phase.kind = Kind::response_received;
  if (body != nullptr && (provider == "openai" || provider == "gemini")) {
    if (const json::Value* usage = member(*body, "usage")) {
      if (provider == "openai")
        openai_counts(phase.usage, *usage);
      else
        gemini_counts(phase.usage, *usage);
    }
  }
  // Counts that are too large are removed, not clamped, since a clamped value would look like a
  // real one.
  std::erase_if(phase.usage, [](const auto& entry) { return entry.second > kLargestExact; });
  return phase;
}

json::Value ImagePhase::to_json() const {
  json::Value out = json::Value::object();
  if (kind == Kind::submission_started) {
    out["phase"] = "submission_started";
    return out;
  }
  out["phase"] = "response_received";
  // The usage member is left out when there are no counts, so an empty object is never sent.
  if (!usage.empty()) {
    json::Value counts = json::Value::object();
    json::reserve_members(counts, usage.size());
    for (const auto& [name, count] : usage)
      json::append_member(counts, name, count);
    out["usage"] = std::move(counts);
  }
  return out;
}

std::expected<void, contracts::ImageFailure> post_phase(
    const sidecar::SidecarSupervisor& supervisor, std::string_view attempt_id,
    const ImagePhase& phase, std::atomic<bool>& submitted, std::stop_token stop) {
  const json::Value body = phase.to_json();
  sidecar::supervisor_http::Limit limit;
  limit.stop = std::move(stop);
  auto posted = sidecar::supervisor_http::request_json<json::Value>(
      supervisor, sidecar::supervisor_http::Method::post,
      "/image-generation/native/" + std::string(attempt_id) + "/phase", &body,
      [](const json::Value& v) -> std::expected<json::Value, json::ReadError> { return v; }, limit);
  // The flag stays as it was on failure, so it reads true only after a submission post has
  // succeeded.
  if (!posted)
    return std::unexpected(contracts::ImageFailure(contracts::codes::scope_unavailable));
  // The release store pairs with an acquire load: a thread that sees true also sees what was
  // written before it. A reception phase leaves the flag alone.
  if (phase.kind == ImagePhase::Kind::submission_started)
    submitted.store(true, std::memory_order_release);
  return {};
}

}  // namespace caldermoss::image_generation::usage
