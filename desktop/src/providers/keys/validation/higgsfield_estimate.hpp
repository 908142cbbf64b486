#pragma once

// The Higgsfield check: the price of a short fixed text-to-video job. A priced answer proves the
// credential ("<key id>:<secret>"); the status of a refusal says why it was refused.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "providers/keys/validation/validation.hpp"

namespace caldermoss::provider_keys::validation {

inline constexpr std::size_t kHiggsfieldBodyCap = 16 * 1024;
inline constexpr std::string_view kHiggsfieldEstimatePath =
    "/estimate/bytedance/seedance-2.5/text-to-video";
inline constexpr auto kHiggsfieldTimeLimit = std::chrono::seconds(12);

// 1 to 4096 visible ASCII bytes, one colon with text on both sides.
bool higgsfield_form(std::string_view credential);

// valid, invalid, permission_denied, quota_limited or validation_unavailable. `target.endpoint`
// is the Higgsfield host.
KeyStatusKind higgsfield_estimate(const Target& target, const secret::SecretString& credential);

}  // namespace caldermoss::provider_keys::validation
