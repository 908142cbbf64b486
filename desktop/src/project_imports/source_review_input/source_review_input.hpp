#pragma once

// Checks of the names a review offers and accepts.

#include <string>
#include <string_view>

#include "json/strict_json.hpp"

namespace caldermoss::project_imports::source_review_input {

inline constexpr std::size_t kGitRefMaxUnits = 512;  // UTF-16 code units

// A Git reference name the import accepts: well-formed UTF-8, at most 512 UTF-16 units, nothing
// that looks like a credential, no space, control or format character, none of ~ ^ : ? * [ \,
// no "@{" or "..", not "@", not beginning with "/" or "-", not ending with ".", and no empty
// component, component beginning with "." or ending with ".lock" (in any case).
bool git_ref(std::string_view text);

// One version a review offers: a branch ("refs/heads/..."), a tag ("refs/tags/...") or a commit
// chosen by its id (then the name is the id itself).
struct SourceRefOption {
  enum class Kind { branch, tag, commit };
  Kind kind = Kind::commit;
  std::string name;
  std::string sha;

  friend bool operator==(const SourceRefOption&, const SourceRefOption&) = default;
  // {"kind","name","sha"} in this order.
  json::Value to_json() const;
};

std::string_view to_string(SourceRefOption::Kind kind);

// The GitHub repository a review shows.
struct RepositoryIdentity {
  std::string host;
  std::string repositoryId;
  std::string owner;
  std::string name;
  std::string defaultBranch;

  friend bool operator==(const RepositoryIdentity&, const RepositoryIdentity&) = default;
  json::Value to_json() const;
};

}  // namespace caldermoss::project_imports::source_review_input
