#pragma once

// The claim's inputs as Together receives them: every file confined to the attempt's inputs and
// checked against its declared size and digest, then held whole for the submission body.

#include <expected>
#include <vector>

#include "media/generation/providers/together/together.hpp"
#include "media/generation/staging/staging.hpp"

namespace caldermoss::media_generation::together_inputs {

// In claim order; the first input that fails ends the reading.
std::expected<std::vector<together::TogetherInput>, contracts::MediaFailure> read(
    const staging::AttemptStaging& staging, const contracts::MediaNativeClaim& claim);

}  // namespace caldermoss::media_generation::together_inputs
