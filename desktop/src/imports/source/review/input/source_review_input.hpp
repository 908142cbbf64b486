#pragma once

// Checks of the names a review offers and accepts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::source_review_input {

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

// Whether the user may read and push the repository.
struct RepositoryAccess {
  enum class Read { allowed, auth_required, denied, unknown };
  enum class Push { allowed, denied, unknown };
  Read read = Read::unknown;
  Push push = Push::unknown;
  friend bool operator==(const RepositoryAccess&, const RepositoryAccess&) = default;
  json::Value to_json() const;
};

// The identity of a GitHub source as a review shows it.
struct GithubSourceIdentity {
  RepositoryAccess access;
  std::vector<SourceRefOption> ref_options;
  RepositoryIdentity repository;
  std::string selected_ref;
  std::string captured_sha;
  bool refs_truncated = false;
  friend bool operator==(const GithubSourceIdentity&, const GithubSourceIdentity&) = default;
  // kind, access, refOptions, repository, selectedRef, capturedSha, refsTruncated.
  json::Value to_json() const;
};

// The inspection of one version of a GitHub source; its boundary, changes, totals, inventory
// and blocker are always null.
struct GithubVersionInspection {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::string inspection_ref;
  std::string selection_ref;
  std::uint64_t source_revision = 0;
  std::string inspected_at;
  bool complete = false;
  GithubSourceIdentity identity;
  friend bool operator==(const GithubVersionInspection&, const GithubVersionInspection&) = default;
  json::Value to_json() const;
};

// Which content of the source an approval covers.
enum class ContentChoice : std::uint8_t { committed, selected_changes, selected_files };
inline constexpr auto kContentChoiceNames = named_enum::name_table<ContentChoice::selected_files>(
    {"committed", "selected_changes", "selected_files"});
constexpr const auto& enum_names(ContentChoice) {
  return kContentChoiceNames;
}

inline constexpr std::size_t kMaxApprovedEntries = 100000;

// The request to approve the current inspection for a copy.
struct ApproveInput {
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;
  std::string inspection_ref;
  bool boundary_confirmed = false;
  std::optional<std::string> pr_base;
  ContentChoice content_choice = ContentChoice::committed;
  std::vector<std::string> entry_refs;

  // Every rule of the input on its own; the equalities with the review are the review's to check.
  bool valid() const;
  friend bool operator==(const ApproveInput&, const ApproveInput&) = default;
};

// A request for one page of review entries; no cursor asks for the first page.
struct SourcePageInput {
  std::string import_ref;
  std::uint64_t source_revision = 0;
  std::string inspection_ref;
  std::optional<std::string> cursor;

  bool valid() const;
  friend bool operator==(const SourcePageInput&, const SourcePageInput&) = default;
};

// Read with the strict reader's wording; a word outside a choice's list is an unknown variant.
CALDERMOSS_IMPORT_FORM(SourceRefOptionForm, SourceRefOption);
CALDERMOSS_IMPORT_FORM(RepositoryIdentityForm, RepositoryIdentity);
CALDERMOSS_IMPORT_FORM(RepositoryAccessForm, RepositoryAccess);

struct ApproveInputForm {
  using type = source_review_input::ApproveInput;
  static std::expected<source_review_input::ApproveInput, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_review_input::ApproveInput& record, json::Value& out);
};

// An object of the four members, or an array of exactly four elements in member order.
struct SourcePageInputForm {
  using type = source_review_input::SourcePageInput;
  static std::expected<source_review_input::SourcePageInput, json::ReadError> read(
      const json::Value& v, std::string_view path = {});
  static void write(const source_review_input::SourcePageInput& record, json::Value& out);
};

}  // namespace caldermoss::imports::source_review_input
