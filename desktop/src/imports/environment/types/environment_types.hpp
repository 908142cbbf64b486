#pragma once

// The environment step of an import: the environment files picked in the imported project, the
// keys they define and the problems met reading them, the requirements the agent service proposes
// and the configuration the user reviewed. None of these records holds a variable's value: only
// names, references, positions, revisions, digests and states.
//
// Each record has the JSON form of an import record (its Form): an object, or an array of its
// member values in declaration order; enumerations are their names, or a one-member object naming
// them with null. Its rules are checked by valid() (environment_validation).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "imports/source/review/types/source_review_types.hpp"
#include "imports/types/records_json.hpp"
#include "imports/types/safe_error.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::environment_types {

using source_review_types::SourceEvidence;
using types::SafeError;

enum class ParseCode : std::uint8_t {
  invalid_encoding,
  invalid_key,
  invalid_literal,
  duplicate,
  reserved,
  limit_exceeded,
};
inline constexpr auto kParseCodeNames = named_enum::name_table<ParseCode::limit_exceeded>(
    {"invalid_encoding", "invalid_key", "invalid_literal", "duplicate", "reserved",
     "limit_exceeded"});
constexpr const auto& enum_names(ParseCode) {
  return kParseCodeNames;
}

// The file's value next to the value already stored for the project.
enum class Comparison : std::uint8_t { identical, different, absent, unavailable };
inline constexpr auto kComparisonNames = named_enum::name_table<Comparison::unavailable>(
    {"identical", "different", "absent", "unavailable"});
constexpr const auto& enum_names(Comparison) {
  return kComparisonNames;
}

// Only ordinary and public values may be blank.
enum class Classification : std::uint8_t { credential, ordinary, public_value, file, global_auth };
inline constexpr auto kClassificationNames = named_enum::name_table<Classification::global_auth>(
    {"credential", "ordinary", "public", "file", "global_auth"});
constexpr const auto& enum_names(Classification) {
  return kClassificationNames;
}
constexpr bool blank_allowed(Classification c) {
  return c == Classification::ordinary || c == Classification::public_value;
}

enum class StoredKeyState : std::uint8_t { saved, configured_blank, missing, invalid, unavailable };
inline constexpr auto kStoredKeyStateNames = named_enum::name_table<StoredKeyState::unavailable>(
    {"saved", "configured_blank", "missing", "invalid", "unavailable"});
constexpr const auto& enum_names(StoredKeyState) {
  return kStoredKeyStateNames;
}

enum class RequirementState : std::uint8_t {
  found,
  saved,
  missing,
  placeholder,
  conflict,
  invalid,
  unavailable,
  deferred,
  configured_blank,
};
inline constexpr auto kRequirementStateNames =
    named_enum::name_table<RequirementState::configured_blank>(
        {"found", "saved", "missing", "placeholder", "conflict", "invalid", "unavailable",
         "deferred", "configured_blank"});
constexpr const auto& enum_names(RequirementState) {
  return kRequirementStateNames;
}

// One definition of a key in one picked file.
struct EnvironmentKey {
  std::string key;
  std::string file_ref;
  std::uint64_t line = 0;
  Classification classification = Classification::credential;
  RequirementState state = RequirementState::found;
  Comparison comparison = Comparison::unavailable;
  friend bool operator==(const EnvironmentKey&, const EnvironmentKey&) = default;
};

// One picked file; `precedence` is the number of files picked before it.
struct EnvironmentFile {
  std::string file_ref;
  std::string label;
  std::uint64_t precedence = 0;
  bool valid() const;
  friend bool operator==(const EnvironmentFile&, const EnvironmentFile&) = default;
};

// One problem met reading a picked file; line 0 gives no line.
struct EnvironmentIssue {
  std::string file_ref;
  std::optional<std::string> key;
  std::uint64_t line = 0;
  ParseCode code = ParseCode::invalid_key;
  friend bool operator==(const EnvironmentIssue&, const EnvironmentIssue&) = default;
};

// Where the need for a key was found.
struct PreviewOrigin {
  std::string preview_ref;
  friend bool operator==(const PreviewOrigin&, const PreviewOrigin&) = default;
};
struct CitationOrigin {
  std::string citation_ref;
  friend bool operator==(const CitationOrigin&, const CitationOrigin&) = default;
};
struct FileOrigin {
  std::string file_ref;
  std::uint64_t line = 0;
  friend bool operator==(const FileOrigin&, const FileOrigin&) = default;
};
struct ManualOrigin {
  std::string reason;
  friend bool operator==(const ManualOrigin&, const ManualOrigin&) = default;
};
// Tagged by "kind": "preview", "source", "file" or "manual".
struct RequirementOrigin {
  std::variant<PreviewOrigin, CitationOrigin, FileOrigin, ManualOrigin> held;
  bool valid() const;
  friend bool operator==(const RequirementOrigin&, const RequirementOrigin&) = default;
};

// A requirement the agent service proposes, before or beside the review.
struct RequirementLead {
  std::optional<StoredKeyState> stored_state;
  std::optional<bool> deferred;
  std::string requirement_ref;
  std::string key;
  std::optional<Classification> classification;
  std::optional<bool> is_optional;
  std::vector<std::string> required_for;
  std::vector<RequirementOrigin> origins;
  bool valid() const;
  friend bool operator==(const RequirementLead&, const RequirementLead&) = default;
};

// The blocker field that marks a requirement whose key is ignored for another one of the same
// letters in another case.
inline constexpr std::string_view kIgnoredCaseAlias = "ignoredEnvironmentCaseAlias";

struct EnvironmentRequirement {
  std::string requirement_ref;
  std::string key;
  Classification classification = Classification::credential;
  bool is_optional = false;
  std::vector<std::string> required_for;
  std::vector<RequirementOrigin> origins;
  bool allow_blank = false;
  std::optional<std::string> selected_file_ref;
  RequirementState state = RequirementState::missing;
  std::optional<SafeError> blocker;
  bool valid() const;
  bool ignored_case_alias() const;
  friend bool operator==(const EnvironmentRequirement&, const EnvironmentRequirement&) = default;
};

struct EnvironmentConfiguration {
  std::string import_ref;
  std::uint64_t source_revision = 0;
  std::string baseline_sha;
  SourceEvidence proposal;
  std::string configuration_ref;
  std::uint64_t environment_revision = 0;
  std::optional<std::string> snapshot_proof_ref;
  std::string selection_digest;
  std::vector<EnvironmentFile> files;
  std::vector<EnvironmentRequirement> requirements;
  std::string reviewed_at;
  bool valid() const;
  friend bool operator==(const EnvironmentConfiguration&,
                         const EnvironmentConfiguration&) = default;
};

// What the application found in the picked files.
struct EnvironmentInspection {
  std::string import_ref;
  std::uint64_t revision = 0;
  std::uint64_t source_revision = 0;
  SourceEvidence proposal;
  std::string selection_ref;
  std::string snapshot_proof_ref;
  std::string selection_digest;
  std::vector<EnvironmentFile> files;
  std::vector<EnvironmentKey> keys;
  std::vector<EnvironmentIssue> errors;
  bool valid() const;
  friend bool operator==(const EnvironmentInspection&, const EnvironmentInspection&) = default;
};

// The compact text of a file list, the one the selection digest is taken over.
std::string files_text(const std::vector<EnvironmentFile>& files);

CALDERMOSS_IMPORT_FORM(EnvironmentKeyForm, EnvironmentKey);
CALDERMOSS_IMPORT_FORM(EnvironmentFileForm, EnvironmentFile);
CALDERMOSS_IMPORT_FORM(EnvironmentIssueForm, EnvironmentIssue);
CALDERMOSS_IMPORT_FORM(RequirementOriginForm, RequirementOrigin);
CALDERMOSS_IMPORT_FORM(RequirementLeadForm, RequirementLead);
CALDERMOSS_IMPORT_FORM(EnvironmentRequirementForm, EnvironmentRequirement);
CALDERMOSS_IMPORT_FORM(EnvironmentConfigurationForm, EnvironmentConfiguration);
CALDERMOSS_IMPORT_FORM(EnvironmentInspectionForm, EnvironmentInspection);

}  // namespace caldermoss::imports::environment_types
