#pragma once

// Whether a claim names something this application can run, decided from the claim alone. Every
// refusal here is the one code, never which rule failed.

#include <expected>
#include <functional>
#include <string_view>

#include "media/generation/contracts/contracts.hpp"

namespace caldermoss::media_generation::capability {

using contracts::MediaFailure;
using contracts::MediaNativeClaim;

using ClaimCheck = std::function<std::expected<void, MediaFailure>(const MediaNativeClaim&)>;

// The Together and Higgsfield rules live with their flows. Unset, such claims are refused.
struct DelegatedRules {
  ClaimCheck together;
  ClaimCheck higgsfield;
};

// Lower-case canonical UUID text.
bool valid_attempt_id(std::string_view id);
bool valid_veo_operation(contracts::MediaModel model, std::string_view name);
bool valid_interaction_handle(std::string_view handle);
bool valid_retrieval(const contracts::RetrievalClaim& retrieval);

std::expected<void, MediaFailure> validate_claim(const MediaNativeClaim& claim,
                                                 const DelegatedRules& rules = {});
std::expected<void, MediaFailure> validate_input(const contracts::MediaInput& input);

}  // namespace caldermoss::media_generation::capability
