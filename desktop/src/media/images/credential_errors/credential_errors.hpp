#pragma once

// The image keys as an attempt and the readiness answer see them: read from the vault with
// their revision, and reduced to a state that never carries any part of a key.

#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "json/strict_json.hpp"
#include "media/images/contracts/contracts.hpp"
#include "providers/keys/service/gemini.hpp"
#include "providers/keys/service/service.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::image_generation::credential_errors {

// What reading one provider's key came to: its vault revision, no key, or a failed read.
struct Available {
  std::int64_t revision = 0;
};
struct Missing {};
struct Unavailable {};
using KeyState = std::variant<Available, Missing, Unavailable>;

// {"checkedAt", "configured", "credentialRevision", "failureCode", "message", "provider",
// "status"}, in that order, the revision and the code only where they apply.
json::Value readiness(std::string_view provider, const KeyState& state);

// Both records, OpenAI first, the keys wiped unused.
json::Value image_credential_readiness(const provider_keys::ProviderKeyService& keys,
                                       const provider_keys::gemini::GeminiKeyService& gemini);

struct KeyCredential {
  secret::SecretString secret;
  std::int64_t revision = 0;
};
// The key of the request's provider, checked against the revision the agent service expects.
std::expected<KeyCredential, contracts::ImageFailure> read_image_key(
    const contracts::NativeImageRequest& request, const provider_keys::ProviderKeyService& keys,
    const provider_keys::gemini::GeminiKeyService& gemini);

}  // namespace caldermoss::image_generation::credential_errors
