#pragma once

// What the page sends with the environment actions of an import: the review of the proposed
// environment step, the request for values, the inspection of environment files, the reconcile
// of a pending save, the save itself with the values the user typed, and the suspend and resume
// of a request. Each is read strictly and used only after valid(); a refusal is always
// "The import input was not accepted.".
//
// The only values of variables here are those of a save (ExactValue), held in zeroed buffers and
// never written anywhere by this module.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "framework/invoke.hpp"
#include "imports/environment/types/environment_types.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::imports::environment_input {

using environment_types::Classification;

inline constexpr std::size_t kMaxValueBytes = 1048576;
inline constexpr std::size_t kMaxValuesBytes = 8388608;

enum class Disposition : std::uint8_t { configure, defer, unsupported, ignore_case_alias };
inline constexpr auto kDispositionNames = named_enum::name_table<Disposition::ignore_case_alias>(
    {"configure", "defer", "unsupported", "ignore_case_alias"});
constexpr const auto& enum_names(Disposition) {
  return kDispositionNames;
}

enum class InspectOrigin : std::uint8_t { files, project };
inline constexpr auto kInspectOriginNames =
    named_enum::name_table<InspectOrigin::project>({"files", "project"});
constexpr const auto& enum_names(InspectOrigin) {
  return kInspectOriginNames;
}

// One requirement of the proposal as the user settled it.
struct Decision {
  std::string requirement_ref;
  Classification classification = Classification::credential;
  bool is_optional = false;
  std::vector<std::string> required_for;
  bool allow_blank = false;
  std::optional<std::string> selected_file_ref;
  Disposition disposition = Disposition::configure;
  bool valid() const;
  friend bool operator==(const Decision&, const Decision&) = default;
};

// A key the user added by hand.
struct Manual {
  std::string key;
  std::string reason;
  Classification classification = Classification::credential;
  bool is_optional = false;
  std::vector<std::string> required_for;
  bool allow_blank = false;
  Disposition disposition = Disposition::configure;
  bool valid() const;
  friend bool operator==(const Manual&, const Manual&) = default;
};

struct ReviewInput {
  // The view the page acts on, and this operation.
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;
  std::uint64_t proposal_revision = 0;
  std::optional<bool> defer_all;
  std::optional<std::vector<std::string>> deferred_names;
  std::optional<std::string> inspection_ref;
  std::vector<std::string> ordered_file_refs;
  std::vector<Decision> decisions;
  std::vector<Manual> manual_requirements;
  bool valid() const;
  friend bool operator==(const ReviewInput&, const ReviewInput&) = default;
};

struct InspectInput {
  // The view the page acts on, and this operation.
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;
  std::optional<InspectOrigin> origin;  // left out: files
  std::optional<std::vector<std::string>> retained_file_refs;
  bool valid() const;
  InspectOrigin where() const { return origin.value_or(InspectOrigin::files); }
  friend bool operator==(const InspectInput&, const InspectInput&) = default;
};

struct RequestInput {
  // The view the page acts on, and this operation.
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;
  std::string configuration_ref;
  std::vector<std::string> requirement_ids;
  bool valid() const;
  friend bool operator==(const RequestInput&, const RequestInput&) = default;
};

struct ReconcileInput {
  // The view the page acts on, and this operation.
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;
  std::string request_ref;
  std::string original_save_operation_id;
  bool valid() const;
  friend bool operator==(const ReconcileInput&, const ReconcileInput&) = default;
};

// The answer to one request for values, without the values.
struct SaveInput {
  std::string request_ref;
  std::uint64_t expected_request_revision = 0;
  std::string operation_id;
  std::vector<std::string> replace_keys;
  std::vector<std::string> reuse_keys;
  std::vector<std::string> defer_requirement_ids;
  bool valid() const;
  friend bool operator==(const SaveInput&, const SaveInput&) = default;
};

// One typed value; empty when the user chose to leave it empty.
struct ExactValue {
  std::string key;
  secret::SecretString value;
};

struct NativeSave {
  SaveInput input;
  std::vector<ExactValue> native_values;
};

struct SuspendInput {
  // The view the page acts on, and this operation.
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;
  std::string request_ref;
  std::uint64_t expected_request_revision = 0;
  bool valid() const;
  friend bool operator==(const SuspendInput&, const SuspendInput&) = default;
};

struct ResumeInput {
  // The view the page acts on, and this operation.
  std::string import_ref;
  std::uint64_t expected_revision = 0;
  std::uint64_t source_revision = 0;
  std::string operation_id;
  std::string request_ref;
  std::string receipt_ref;
  bool valid() const;
  friend bool operator==(const ResumeInput&, const ResumeInput&) = default;
};

// The classification, optionality, blank rule, disposition and "required for" texts of one
// decision or hand-added key fit together.
bool decision(Classification classification, bool is_optional, bool allow_blank,
              Disposition disposition, const std::vector<std::string>& required_for);

// The save command's argument: its shape and sizes checked on the value as it came, then read
// and checked whole. No key or value is ever in the failure text.
std::expected<NativeSave, std::string> decode_save(const platform::Payload& payload);

// Request bodies: compact text in declaration order, or values whose members are sorted.
std::string review_body(const ReviewInput& input);
std::string request_body(const RequestInput& input);
std::string suspend_body(const SuspendInput& input);
std::string save_input_text(const SaveInput& input);
json::Value to_value(const SaveInput& input);
json::Value to_value(const ReconcileInput& input);
json::Value to_value(const ResumeInput& input);

CALDERMOSS_IMPORT_FORM(ReviewInputForm, ReviewInput);
CALDERMOSS_IMPORT_FORM(InspectInputForm, InspectInput);
CALDERMOSS_IMPORT_FORM(RequestInputForm, RequestInput);
CALDERMOSS_IMPORT_FORM(ReconcileInputForm, ReconcileInput);
CALDERMOSS_IMPORT_FORM(SaveInputForm, SaveInput);
CALDERMOSS_IMPORT_FORM(SuspendInputForm, SuspendInput);
CALDERMOSS_IMPORT_FORM(ResumeInputForm, ResumeInput);

}  // namespace caldermoss::imports::environment_input
