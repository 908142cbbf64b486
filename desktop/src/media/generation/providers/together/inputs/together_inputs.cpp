/*
 * Turns a claim's inputs into in-memory records, one per input, and returns the failure of the
 * first one whose path or contents are refused.
 */
#include "media/generation/providers/together/inputs/together_inputs.hpp"

namespace caldermoss::media_generation::together_inputs {

std::expected<std::vector<together::TogetherInput>, contracts::MediaFailure> read(
    const staging::AttemptStaging& staging, const contracts::MediaNativeClaim& claim) {
  std::vector<together::TogetherInput> out;
  out.reserve(claim.inputs.size());
  for (const auto& input : claim.inputs) {
    // Only the verdict counts here; the path itself is dropped, and the read below starts from the
    // input again.
    if (auto path = staging.input_path(input); !path)
      return std::unexpected(path.error());
    auto bytes = staging::read_verified_input(staging, input);
    if (!bytes)
      return std::unexpected(bytes.error());
    out.push_back({input.mime_type, std::move(*bytes), input.kind, input.role});
  }
  return out;
}

}  // namespace caldermoss::media_generation::together_inputs
