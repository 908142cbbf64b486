#pragma once

// The repository's identity from GitHub's REST API: one GET through no proxy, following no
// redirect, trusting only the runtime's certificate bundle, bounded to 30 seconds and ended within
// a few milliseconds of a cancellation.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "imports/source/github/identity/source_github_identity.hpp"
#include "imports/source/github/secret/source_github_secret.hpp"
#include "imports/source/import/runtime/source_import_runtime.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_github_http {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_github_identity::GithubIdentity;
using source_github_identity::GithubLocator;
using source_github_secret::GithubToken;

inline constexpr std::chrono::milliseconds kExchangeLimit{30000};
inline constexpr std::string_view kUserAgent = "Caldermoss-Forvale";

struct GithubMetadata {
  GithubIdentity identity;
  bool authenticated = false;  // the request that gave the identity carried the token
};

// With `anonymous_retry`, a token GitHub refuses (401) is dropped and the request made once more
// without it. A repository not visible without a token is AuthRequired.
std::expected<GithubMetadata, SourceFault> read_identity(
    const source_import_runtime::NativeImportRuntime& runtime, const GithubLocator& locator,
    const GithubToken* token, bool anonymous_retry, const InspectionControl& control,
    std::chrono::milliseconds limit = kExchangeLimit);

}  // namespace caldermoss::imports::source_github_http
