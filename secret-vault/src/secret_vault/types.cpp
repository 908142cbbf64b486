/*
 * Holds the input rules for scopes and secrets and the text forms of a scope. Constructing either
 * type checks nothing, so validate() has to be called separately, and it stops at the first broken
 * rule. serialized() does not call it and would accept an unknown provider.
 */
#include "secret_vault/types.hpp"

#include <array>

#include "secret_vault/detail/json_text.hpp"
#include "text/text.hpp"

namespace caldermoss::secret_vault {
namespace {

constexpr std::size_t kMaxScopeId = 512;
constexpr std::size_t kMaxName = 1024;
constexpr std::size_t kMaxValue = 1024 * 1024;

// Compared byte for byte, so "OpenAI" is refused.
constexpr std::array<std::string_view, 5> kProviders{"expo", "openai", "gemini", "together",
                                                     "higgsfield"};

bool clean_text(std::string_view s) {
  return text::is_valid_utf8(s) && !text::contains_control(s, text::Controls::all);
}

}  // namespace

// These words must match the CHECK on secret_scopes.kind, and they are part of serialized(), so a
// new spelling would make existing ciphertexts unreadable.
std::string_view kind_text(ScopeKind kind) {
  switch (kind) {
    case ScopeKind::provider:
      return "provider";
    case ScopeKind::project:
      return "project";
    case ScopeKind::connection:
      return "connection";
  }
  return "provider";
}

std::expected<void, VaultError> SecretScope::validate() const {
  // The limit counts bytes, not characters: 256 two-byte characters just fit.
  if (id_.empty() || id_.size() > kMaxScopeId || !clean_text(id_))
    return std::unexpected(VaultError::invalid_input);
  if (kind_ == ScopeKind::provider) {
    bool known = false;
    for (auto p : kProviders)
      known = known || p == id_;
    if (!known)
      return std::unexpected(VaultError::invalid_input);
  }
  return {};
}

std::expected<std::string, VaultError> SecretScope::serialized() const {
  std::string out;
  out.reserve(24 + id_.size());
  // Built by hand to fix key order and spacing; the provider openai gives
  // {"kind":"provider","id":"openai"}.
  out += R"({"kind":")";
  out += kind_text();
  out += R"(","id":)";
  if (!detail::append_json_string(out, id_))
    return std::unexpected(VaultError::invalid_input);
  out += '}';
  return out;
}

std::expected<void, VaultError> SecretInput::validate() const {
  if (name.empty() || name.size() > kMaxName || !clean_text(name))
    return std::unexpected(VaultError::invalid_input);
  // A view, so checking makes no second copy of the plaintext.
  const std::string_view v = value.reveal();
  // A value that is not UTF-8 could be stored but never read back, so it is refused up front.
  if (v.empty() || v.size() > kMaxValue || v.find('\0') != std::string_view::npos ||
      !text::is_valid_utf8(v))
    return std::unexpected(VaultError::invalid_input);
  return {};
}

}  // namespace caldermoss::secret_vault
