#pragma once

// The branches and tags Git lists for a GitHub repository, the version chosen among them, and the
// version choices a review offers.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imports/source/review/input/source_review_input.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::imports::source_github_refs {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_review_input::SourceRefOption;

inline constexpr std::uint64_t kListingMaxBytes = 67108864;
inline constexpr std::size_t kMaxReferences = 100000;
inline constexpr std::size_t kMaxOptions = 200;

struct GithubReference {
  std::string object;  // what the ref points at
  std::string commit;  // the commit it stands for (an annotated tag peeled)
  friend bool operator==(const GithubReference&, const GithubReference&) = default;
};

// A version: a full ref name, or a commit id chosen directly (then all three are the id).
struct GithubSelection {
  std::string name;
  std::string object;
  std::string commit;
  friend bool operator==(const GithubSelection&, const GithubSelection&) = default;
};

struct GithubReferences {
  std::map<std::string, GithubReference> refs;  // full names, in byte order

  // The output of "ls-remote --heads --tags": "id<TAB>name" lines, "name^{}" for a peeled tag.
  static std::expected<GithubReferences, SourceFault> parse(std::string_view output,
                                                            const InspectionControl& control);
  bool valid() const;

  // The short branch name and the commit of refs/heads/<name>.
  std::expected<std::pair<std::string, std::string>, SourceFault> branch(
      std::string_view name) const;
  // The requested version (a full name, a commit id, or a short name that is one branch or one
  // tag), or the default branch.
  std::expected<GithubSelection, SourceFault> select(const std::optional<std::string>& requested,
                                                     std::string_view default_branch) const;
  // At most 200 choices in name order, always with the selection and the default branch; true
  // when a ref was left out.
  std::pair<std::vector<SourceRefOption>, bool> options(const GithubSelection& selection,
                                                        std::string_view default_branch) const;

  friend bool operator==(const GithubReferences&, const GithubReferences&) = default;
};

SourceRefOption option(std::string_view name, std::string_view commit);

}  // namespace caldermoss::imports::source_github_refs
