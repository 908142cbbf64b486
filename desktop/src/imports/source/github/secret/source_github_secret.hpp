#pragma once

// The user's GitHub token. It leaves memory only as a REST Authorization header or as Git's
// address-scoped extra header in a child's environment: never on disk, in a log, in an error
// text or on a command line.

#include <expected>

#include "imports/source/github/identity/source_github_identity.hpp"
#include "secret/secret_buffer.hpp"
#include "source_fault/source_fault.hpp"
#include "source_git_process/command.hpp"

namespace caldermoss::imports::source_github_secret {

using source_fault::SourceFault;

inline constexpr std::size_t kTokenMaxBytes = 16384;

class GithubToken {
 public:
  explicit GithubToken(secret::SecretString value) : value_(std::move(value)) {}

  // 1 to 16384 printable ASCII characters other than space.
  static bool acceptable(std::string_view text);

  // "Bearer " and the token; AuthRequired for a token holding a control character.
  std::expected<secret::SecretString, SourceFault> rest_header() const;
  // Sets Git's extraHeader for the locator's address only: "Authorization: Basic" and the
  // base64 of "x-access-token:" and the token, as GIT_CONFIG_KEY_0 and GIT_CONFIG_VALUE_0.
  void apply_git(source_git_process::Command& command,
                 const source_github_identity::GithubLocator& locator) const;

  const secret::SecretString& value() const { return value_; }

 private:
  secret::SecretString value_;
};

}  // namespace caldermoss::imports::source_github_secret
