#pragma once

// What a claim must be before a Together job is tried: Together takes one resolution, a bounded
// duration and a few kinds of input, and a reconcile names a job and the account it was made in.

#include <expected>

#include "media/generation/contracts/contracts.hpp"

namespace caldermoss::media_generation::together_capability {

std::expected<void, contracts::MediaFailure> validate(const contracts::MediaNativeClaim& claim);

}  // namespace caldermoss::media_generation::together_capability
