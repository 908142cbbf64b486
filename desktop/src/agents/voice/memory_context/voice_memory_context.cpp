/*
 * Reads a memory snapshot out of session metadata and writes one back as JSON. The reader has
 * three outcomes: an empty optional when no snapshot is claimed, a state when the claim holds, and
 * an error text when it does not. The order of its checks decides which of these a given profile
 * gets.
 */
#include "agents/voice/memory_context/voice_memory_context.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::voice_sessions::voice_memory_context {
namespace {

// Written without fraction or exponent and not negative: the reader keeps those as unsigned.
std::optional<std::uint64_t> whole_number(const json::Value& profile, const char* name) {
  auto it = profile.find(name);
  if (it == profile.end() || !it->is_number_unsigned())
    return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

std::expected<std::optional<VoiceMemoryState>, std::string> VoiceMemoryState::from_metadata(
    const json::Value& metadata) {
  if (!metadata.is_object())
    return std::nullopt;
  auto found = metadata.find("userProfile");
  if (found == metadata.end() || !found->is_object())
    return std::nullopt;
  const json::Value& profile = *found;
  auto status = profile.find("status");
  const bool has_status = status != profile.end() && status->is_string();
  // Tested before the numbers, so a profile with this status gives no state even when it also
  // carries an epoch.
  if (has_status && status->get_ref<const std::string&>() == "unavailable")
    return std::nullopt;
  // Either member counts as a claim: {"epoch":3} alone goes on and fails at the status check,
  // while {"memoryCount":3} alone gives no state.
  if (!profile.contains("epoch") && !profile.contains("revision"))
    return std::nullopt;

  // From here on the profile claims a snapshot: every defect is a failure.
  const auto unavailable = std::unexpected(std::string(kUnavailableText));
  if (!has_status || status->get_ref<const std::string&>() != "ready")
    return unavailable;
  auto epoch = whole_number(profile, "epoch");
  auto revision = whole_number(profile, "revision");
  auto count = whole_number(profile, "memoryCount");
  if (!epoch || !revision || !count)
    return unavailable;
  // Equal values pass, a lower revision does not: epoch 5 with revision 4 fails. The memory count
  // has no upper limit here.
  if (*revision < *epoch || *epoch > kMaxExactInteger || *revision > kMaxExactInteger)
    return unavailable;
  return VoiceMemoryState{*epoch, *revision, *count};
}

json::Value to_json(const VoiceMemoryState& state) {
  json::Value out = json::Value::object();
  out["epoch"] = state.epoch;
  out["revision"] = state.revision;
  out["memoryCount"] = state.memory_count;
  return out;
}

}  // namespace caldermoss::voice_sessions::voice_memory_context
