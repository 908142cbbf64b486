#pragma once

// A GitHub source named by its locator ("https://" + the web host + "/owner/repository") and what
// GitHub's REST API says about that repository. Pure computation on texts.

#include <expected>
#include <string>
#include <string_view>

#include "imports/source/review/input/source_review_input.hpp"
#include "source_fault/source_fault.hpp"

namespace caldermoss::imports::source_github_identity {

using source_fault::SourceFault;

inline constexpr std::size_t kLocatorMaxBytes = 512;
inline constexpr std::size_t kNameMaxBytes = 100;
inline constexpr std::size_t kApiReplyMaxBytes = 65536;

struct GithubLocator {
  std::string text;  // the whole locator as given
  std::string owner;
  std::string repository;  // kept as written: "tools.git" names the repository tools.git

  // EvidenceIncomplete for anything but the exact lower-case grammar.
  static std::expected<GithubLocator, SourceFault> parse(std::string_view text);
  // Its text parses again to exactly these parts.
  bool valid() const;

  friend bool operator==(const GithubLocator&, const GithubLocator&) = default;
};

enum class PushPermission { yes, no, unknown };

struct GithubIdentity {
  std::string repository_id;  // decimal, no sign, no leading zero
  std::string owner;          // as GitHub spells it
  std::string name;
  std::string default_branch;  // short name
  bool is_private = false;
  PushPermission push = PushPermission::unknown;

  // The REST reply about `locator`; GithubAccessDenied when it names another repository, a
  // private one without a token, or holds an invalid identity.
  static std::expected<GithubIdentity, SourceFault> from_api(std::string_view body,
                                                             const GithubLocator& locator,
                                                             bool authenticated);
  bool valid() const;
  // The same repository: same id, owner and name ignoring ASCII case.
  bool same_repository(const GithubIdentity& other) const;
  source_review_input::RepositoryIdentity public_identity() const;

  friend bool operator==(const GithubIdentity&, const GithubIdentity&) = default;
};

}  // namespace caldermoss::imports::source_github_identity
