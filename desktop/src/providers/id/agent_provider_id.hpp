#pragma once

// The coding-agent command lines the application knows, by the names the agent service and the
// page use for them.

#include <cstdint>

#include "named_enum/named_enum.hpp"

namespace caldermoss::agent_provider_id {

enum class ExternalAgentProviderId : std::uint8_t { codex_cli, claude_code_cli };
inline constexpr auto kExternalAgentProviderIdNames =
    named_enum::name_table<ExternalAgentProviderId::claude_code_cli>(
        {"codex_cli", "claude_code_cli"});
constexpr const auto& enum_names(ExternalAgentProviderId) {
  return kExternalAgentProviderIdNames;
}

}  // namespace caldermoss::agent_provider_id
