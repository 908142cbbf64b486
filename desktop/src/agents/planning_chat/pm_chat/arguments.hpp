#pragma once

// Command arguments of the chat commands beyond the binding's plain types. Absent and null mean
// not given; any other mistake is the framework's invalid-argument text naming the member.

#include <expected>
// Holds JSON values by value, so the whole type is needed here.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/planning_chat/pm_chat/records.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "shared/command_binding/binding.hpp"

namespace caldermoss::planning_chat::pm_chat {

namespace detail {
std::expected<std::optional<json::Value>, std::string> optional_argument(
    const command_binding::Call& call, std::string_view name);
std::string invalid_argument(const command_binding::Call& call, std::string_view name,
                             const json::ReadError& error);
}  // namespace detail

// The review of a provider's incidents; exactly its three members.
struct OptionalTryOnceReview {
  std::optional<ProviderTryOnceReview> value;
  static std::expected<OptionalTryOnceReview, std::string> from_call(
      const command_binding::Call& call, std::string_view name);
};

}  // namespace caldermoss::planning_chat::pm_chat
