#pragma once

// The member descriptions of the environment records, shared by the modules that read and write
// records holding them. Include it from .cpp files only.

#include <nlohmann/json.hpp>
#include <string_view>

#include "imports/environment/types/environment_types.hpp"
#include "imports/types/forms.hpp"
#include "json/record.hpp"

namespace caldermoss::imports::environment_forms {

namespace record = json::record;
using namespace environment_types;
using record::nullable;
using record::optional;
using record::required;
using record::Texts;

using Text = record::Text;
using U64 = record::U64;
using Bool = record::Bool;

inline constexpr auto kEvidence =
    record::fields<SourceEvidence>(required<Text>("ref", &SourceEvidence::ref),
                                   required<U64>("revision", &SourceEvidence::revision),
                                   required<Text>("digest", &SourceEvidence::digest));
using Evidence = record::Of<kEvidence>;
using Blocker = types::SafeErrorForm;

inline constexpr auto kKey = record::fields<EnvironmentKey>(
    required<Text>("key", &EnvironmentKey::key),
    required<Text>("fileRef", &EnvironmentKey::file_ref),
    required<U64>("line", &EnvironmentKey::line),
    required<record::Enum<Classification>>("classification", &EnvironmentKey::classification),
    required<record::Enum<RequirementState>>("state", &EnvironmentKey::state),
    required<record::Enum<Comparison>>("comparison", &EnvironmentKey::comparison));

inline constexpr auto kFile =
    record::fields<EnvironmentFile>(required<Text>("fileRef", &EnvironmentFile::file_ref),
                                    required<Text>("label", &EnvironmentFile::label),
                                    required<U64>("precedence", &EnvironmentFile::precedence));
using Files = record::List<record::Of<kFile>>;

inline constexpr auto kIssue = record::fields<EnvironmentIssue>(
    required<Text>("fileRef", &EnvironmentIssue::file_ref),
    nullable<Text>("key", &EnvironmentIssue::key), required<U64>("line", &EnvironmentIssue::line),
    required<record::Enum<ParseCode>>("code", &EnvironmentIssue::code));

using Origins = record::List<RequirementOriginForm>;

inline constexpr auto kLead = record::fields<RequirementLead>(
    optional<record::Enum<StoredKeyState>>("storedState", &RequirementLead::stored_state),
    optional<Bool>("deferred", &RequirementLead::deferred),
    required<Text>("requirementRef", &RequirementLead::requirement_ref),
    required<Text>("key", &RequirementLead::key),
    nullable<record::Enum<Classification>>("classification", &RequirementLead::classification),
    nullable<Bool>("optional", &RequirementLead::is_optional),
    required<Texts>("requiredFor", &RequirementLead::required_for),
    required<Origins>("origins", &RequirementLead::origins));

inline constexpr auto kRequirement = record::fields<EnvironmentRequirement>(
    required<Text>("requirementRef", &EnvironmentRequirement::requirement_ref),
    required<Text>("key", &EnvironmentRequirement::key),
    required<record::Enum<Classification>>("classification",
                                           &EnvironmentRequirement::classification),
    required<Bool>("optional", &EnvironmentRequirement::is_optional),
    required<Texts>("requiredFor", &EnvironmentRequirement::required_for),
    required<Origins>("origins", &EnvironmentRequirement::origins),
    required<Bool>("allowBlank", &EnvironmentRequirement::allow_blank),
    nullable<Text>("selectedFileRef", &EnvironmentRequirement::selected_file_ref),
    required<record::Enum<RequirementState>>("state", &EnvironmentRequirement::state),
    nullable<Blocker>("blocker", &EnvironmentRequirement::blocker));

inline constexpr auto kConfiguration = record::fields<EnvironmentConfiguration>(
    required<Text>("importRef", &EnvironmentConfiguration::import_ref),
    required<U64>("sourceRevision", &EnvironmentConfiguration::source_revision),
    required<Text>("baselineSha", &EnvironmentConfiguration::baseline_sha),
    required<Evidence>("proposal", &EnvironmentConfiguration::proposal),
    required<Text>("configurationRef", &EnvironmentConfiguration::configuration_ref),
    required<U64>("environmentRevision", &EnvironmentConfiguration::environment_revision),
    nullable<Text>("snapshotProofRef", &EnvironmentConfiguration::snapshot_proof_ref),
    required<Text>("selectionDigest", &EnvironmentConfiguration::selection_digest),
    required<Files>("files", &EnvironmentConfiguration::files),
    required<record::List<record::Of<kRequirement>>>("requirements",
                                                     &EnvironmentConfiguration::requirements),
    required<Text>("reviewedAt", &EnvironmentConfiguration::reviewed_at));

inline constexpr auto kInspection = record::fields<EnvironmentInspection>(
    required<Text>("importRef", &EnvironmentInspection::import_ref),
    required<U64>("revision", &EnvironmentInspection::revision),
    required<U64>("sourceRevision", &EnvironmentInspection::source_revision),
    required<Evidence>("proposal", &EnvironmentInspection::proposal),
    required<Text>("selectionRef", &EnvironmentInspection::selection_ref),
    required<Text>("snapshotProofRef", &EnvironmentInspection::snapshot_proof_ref),
    required<Text>("selectionDigest", &EnvironmentInspection::selection_digest),
    required<Files>("files", &EnvironmentInspection::files),
    required<record::List<record::Of<kKey>>>("keys", &EnvironmentInspection::keys),
    required<record::List<record::Of<kIssue>>>("errors", &EnvironmentInspection::errors));

}  // namespace caldermoss::imports::environment_forms

// The environment records take the array form too; a record that refuses it says so.
#define CALDERMOSS_ENVIRONMENT_JSON_FORM(Form, Description, ...) \
  CALDERMOSS_IMPORT_FORM_OF(Form, Description, {__VA_ARGS__})
