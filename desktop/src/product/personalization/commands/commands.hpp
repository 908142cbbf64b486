#pragma once

// The page's commands on the personalization view: read it, save the user's choices, undo a
// learned memory, and confirm what a voice session proposed. Each reply is checked whole before
// the page sees it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "product/personalization/contracts/contracts.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::personalization::commands {

inline constexpr std::string_view kReviewSuggestionText =
    "Review one suggested memory with readable text.";
inline constexpr std::string_view kReviewRemovalText =
    "Review one pending memory removal before confirming it.";

using View = contracts::PersonalizationView;

std::expected<View, std::string> get_personalization(const sidecar::SidecarSupervisor& supervisor);
std::expected<View, std::string> save_personalization(const sidecar::SidecarSupervisor& supervisor,
                                                      contracts::SavePersonalizationRequest input);
std::expected<View, std::string> undo_learned_preference(
    const sidecar::SidecarSupervisor& supervisor, std::string memory_id,
    std::uint64_t expected_revision);

// The id may be up to 200 bytes of letters, digits and "-"; the text must not be blank.
std::expected<View, std::string> save_voice_memory_proposal(
    const sidecar::SidecarSupervisor& supervisor, std::string proposal_id, std::string text);
// The id follows the personalization identifier rule.
std::expected<View, std::string> remove_voice_memory_proposal(
    const sidecar::SidecarSupervisor& supervisor, std::string proposal_id);

}  // namespace caldermoss::personalization::commands
