/*
 * Reads provider keys with their revisions and turns each read into a readiness record or into the
 * key for one attempt. For readiness, state_of reduces a read to a KeyState and readiness writes
 * it as JSON; read_image_key keeps the secret and maps a vault error to a failure code. Both paths
 * tell a missing secret apart from every other vault error.
 */
#include "media/images/credential_errors/credential_errors.hpp"

#include <nlohmann/json.hpp>

namespace caldermoss::image_generation::credential_errors {
namespace {

using secret_vault::VaultError;

// Works for any credential type with a revision and copies nothing else, so the secret stays
// behind in the read result.
template <class Credential>
KeyState state_of(const std::expected<Credential, VaultError>& read) {
  if (read)
    return Available{static_cast<std::int64_t>(read->revision)};
  if (read.error() == VaultError::secret_missing)
    return Missing{};
  return Unavailable{};
}

}  // namespace

json::Value readiness(std::string_view provider, const KeyState& state) {
  json::Value out = json::Value::object();
  out["checkedAt"] = nullptr;
  // Unavailable also counts as configured: a failed read does not show that no key is stored.
  out["configured"] = !std::holds_alternative<Missing>(state);
  if (const auto* available = std::get_if<Available>(&state))
    out["credentialRevision"] = std::to_string(available->revision);
  if (std::holds_alternative<Unavailable>(state))
    out["failureCode"] = std::string(contracts::codes::credential_unavailable);
  out["message"] = nullptr;
  out["provider"] = std::string(provider);
  out["status"] = std::holds_alternative<Available>(state) ? "available"
                  : std::holds_alternative<Missing>(state) ? "missing"
                                                           : "unavailable";
  return out;
}

json::Value image_credential_readiness(const provider_keys::ProviderKeyService& keys,
                                       const provider_keys::gemini::GeminiKeyService& gemini) {
  const KeyState openai =
      state_of(keys.read_revisioned_credential(provider_keys::Provider::openai));
  const KeyState google = state_of(gemini.read_revisioned_generation_credential());
  json::Value body = json::Value::object();
  body["readiness"] =
      json::Value::array({readiness("openai", openai), readiness("gemini", google)});
  return body;
}

std::expected<KeyCredential, contracts::ImageFailure> read_image_key(
    const contracts::NativeImageRequest& request, const provider_keys::ProviderKeyService& keys,
    const provider_keys::gemini::GeminiKeyService& gemini) {
  using contracts::ImageFailure;
  // Past the branches exactly one of these two is set, as an unknown provider returns early. That
  // is why credential can be dereferenced once failure has been ruled out.
  std::optional<KeyCredential> credential;
  std::optional<VaultError> failure;
  if (request.provider == "openai") {
    auto read = keys.read_revisioned_credential(provider_keys::Provider::openai);
    if (read)
      credential =
          KeyCredential{std::move(read->secret), static_cast<std::int64_t>(read->revision)};
    else
      failure = read.error();
  } else if (request.provider == "gemini") {
    auto read = gemini.read_revisioned_generation_credential();
    if (read)
      credential = KeyCredential{std::move(read->secret), read->revision};
    else
      failure = read.error();
  } else {
    return std::unexpected(ImageFailure(contracts::codes::provider_unavailable));
  }
  if (failure) {
    return std::unexpected(ImageFailure(*failure == VaultError::secret_missing
                                            ? contracts::codes::provider_missing
                                            : contracts::codes::credential_unavailable));
  }
  // Compared as decimal text: an expected "7" against a stored revision 8 ends as not_submitted,
  // before the key is handed out. A request without an expected revision takes the key as it is.
  if (request.expected_credential_revision &&
      *request.expected_credential_revision != std::to_string(credential->revision))
    return std::unexpected(ImageFailure(contracts::codes::not_submitted));
  return std::move(*credential);
}

}  // namespace caldermoss::image_generation::credential_errors
