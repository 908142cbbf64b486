#pragma once

// A sign-in session's output chunks and state changes, as the agent service writes them on its
// stdout, turned into page events one line at a time. Nothing is ordered or kept here: listeners
// order output by `sequence` and attach it by `sessionId`.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "providers/sign_in/provider_sign_in.hpp"
#include "sidecar/live_event_delivery/line_registry.hpp"

namespace caldermoss::provider_sign_in {

inline constexpr std::string_view kOutputLineType = "provider_sign_in.output";
inline constexpr std::string_view kStatusLineType = "provider_sign_in.status";
inline constexpr std::string_view kOutputEvent = "caldermoss://provider-sign-in-output";
inline constexpr std::string_view kStatusEvent = "caldermoss://provider-sign-in-status";

struct ProviderSignInOutputEvent {
  std::string session_id;
  ExternalProviderId provider = ExternalProviderId::codex_cli;
  std::uint64_t sequence = 0;
  std::string data;
  std::string created_at;
};

struct ProviderSignInStatusEvent {
  ProviderSignInSessionStatus session;
  std::optional<std::string> message;
  std::string created_at;
};

using ProviderSignInEvent = std::variant<ProviderSignInOutputEvent, ProviderSignInStatusEvent>;

// Nothing for a line that is not exactly one valid sign-in record. A member given twice makes
// the line invalid.
std::optional<ProviderSignInEvent> parse_sidecar_provider_sign_in_line(std::string_view line);

std::string_view event_name(const ProviderSignInEvent& event);
// The record written again: no `type`, no unknown members.
json::Value to_json(const ProviderSignInEvent& event);

std::expected<void, std::string> register_lines(
    sidecar::live_event_delivery::LineRegistry& registry);

}  // namespace caldermoss::provider_sign_in
