/*
 * Converts the JSON of an analysis run into an ArtifactAnalysisRecord and an UpdateRequest back
 * into JSON. read_record walks the members in turn and hands the nested import owner, disclosure
 * and usage to their own readers; the first error ends the read, so no partly filled record gets
 * out. Optional members are kept apart from required ones, and names are checked against their
 * enumerations. Reading checks form only: whether the run's parents make sense is answered
 * separately by parent_count.
 */
#include "artifact_analysis/contracts/contracts.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::artifact_analysis::contracts {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::UnknownMembers;

// The path is passed only so that the error can say which member was wrong. Text that matches no
// name of E is an error, never a default value.
template <named_enum::NamedEnum E>
std::expected<E, ReadError> read_name(const json::Value& value, const std::string& path) {
  CALDERMOSS_TRY(text, json::as_string(value, path));
  auto parsed = named_enum::from_string<E>(text);
  if (!parsed)
    return std::unexpected(ReadError::invalid(path, "not one of the known names"));
  return *parsed;
}

template <named_enum::NamedEnum E>
std::expected<E, ReadError> required_name(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(value, r.value(name));
  return read_name<E>(*value, r.member_path(name));
}

// Absent and null both give none. A member that is present with an unknown name still fails, so a
// misspelt value is not taken for a missing one.
template <named_enum::NamedEnum E>
std::expected<std::optional<E>, ReadError> optional_name(ObjectReader& r, std::string_view name) {
  const json::Value* value = r.optional_value(name);
  if (value == nullptr || value->is_null())
    return std::optional<E>{};
  CALDERMOSS_TRY(e, read_name<E>(*value, r.member_path(name)));
  return std::optional<E>{e};
}

// Expects a reader opened with UnknownMembers::reject, as read_record does, since finish is called
// on it at the end. The identifiers are taken as plain text here; parent_count checks their form.
std::expected<ImportAnalysisOwner, ReadError> read_owner(ObjectReader r) {
  ImportAnalysisOwner o;
  CALDERMOSS_TRY_ASSIGN(o.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(o.attempt_id, r.string("attemptId"));
  CALDERMOSS_TRY_ASSIGN(o.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY_ASSIGN(o.copy_operation_id, r.string("copyOperationId"));
  CALDERMOSS_CHECK(r.finish());
  return o;
}

// Does not call finish, unlike read_owner, so members it does not know are left alone. Among the
// optional ones is the schema version, so a disclosure without it can still be read.
std::expected<ArtifactAnalysisDisclosure, ReadError> read_disclosure(ObjectReader r) {
  ArtifactAnalysisDisclosure d;
  CALDERMOSS_TRY_ASSIGN(d.schema_version, r.optional_integer<std::uint8_t>("schemaVersion"));
  CALDERMOSS_TRY_ASSIGN(d.provider, r.string("provider"));
  CALDERMOSS_TRY_ASSIGN(d.credential_revision, r.optional_i64("credentialRevision"));
  CALDERMOSS_TRY_ASSIGN(d.file_name, r.string("fileName"));
  CALDERMOSS_TRY_ASSIGN(d.mime_type, r.string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(d.byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY_ASSIGN(d.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(d.purpose, r.string("purpose"));
  CALDERMOSS_TRY_ASSIGN(d.cost_notice, r.string("costNotice"));
  CALDERMOSS_TRY_ASSIGN(d.provider_retention, r.string("providerRetention"));
  CALDERMOSS_TRY_ASSIGN(d.local_retention, r.string("localRetention"));
  CALDERMOSS_TRY_ASSIGN(d.modality, optional_name<ArtifactAnalysisModality>(r, "modality"));
  CALDERMOSS_TRY_ASSIGN(d.provider_mime_type, r.optional_string("providerMimeType"));
  CALDERMOSS_TRY_ASSIGN(d.authorization_source, r.optional_string("authorizationSource"));
  return d;
}

// The outer result carries a read error and the inner optional tells whether there was a usage
// object. An empty object gives an empty map, not none.
std::expected<std::optional<UsageCounts>, ReadError> read_usage(ObjectReader& r) {
  auto usage = r.optional_object("usage");
  if (!usage)
    return std::unexpected(std::move(usage.error()));
  if (!*usage)
    return std::optional<UsageCounts>{};
  UsageCounts counts;
  // Names are not compared with a fixed list: {"a": 3, "b": 5} becomes two entries under those
  // names. One value that as_u64 refuses fails the whole record.
  for (const auto& [name, value] : (*usage)->raw().items()) {
    CALDERMOSS_TRY(count, json::as_u64(value, (*usage)->member_path(name)));
    counts[name] = count;
  }
  return std::optional<UsageCounts>{std::move(counts)};
}

// Text made only of white space counts as missing, so a parent id of "  " is no parent.
bool blank(const std::optional<std::string>& text) {
  return !text || text::trim(*text).empty();
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::expected<ArtifactAnalysisRecord, ReadError> read_record(const json::Value& value) {
  // Unknown members are ignored at the top level, so a record that has gained new members can
  // still be read.
  CALDERMOSS_TRY(r, ObjectReader::over(value, UnknownMembers::ignore));
  ArtifactAnalysisRecord rec;
  CALDERMOSS_TRY_ASSIGN(rec.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(rec.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(rec.conversation_attachment_id,
                        r.optional_string("conversationAttachmentId"));
  CALDERMOSS_TRY_ASSIGN(rec.resource_id, r.optional_string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(rec.file_id, r.optional_string("fileId"));
  CALDERMOSS_TRY_ASSIGN(rec.provider, r.string("provider"));
  CALDERMOSS_TRY_ASSIGN(rec.model, r.string("model"));
  CALDERMOSS_TRY_ASSIGN(rec.status, required_name<ArtifactAnalysisStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(rec.parent_file_processor_run_id,
                        r.optional_string("parentFileProcessorRunId"));
  CALDERMOSS_TRY_ASSIGN(rec.parent_task_run_id, r.optional_string("parentTaskRunId"));
  {
    // The import owner is the one nested record that refuses members it does not name.
    const json::Value* owner = r.optional_value("parentImport");
    // A null owner is the same as none, and parent_import then stays empty.
    if (owner != nullptr && !owner->is_null()) {
      CALDERMOSS_TRY(reader, ObjectReader::over(*owner, UnknownMembers::reject,
                                                r.member_path("parentImport")));
      CALDERMOSS_TRY_ASSIGN(rec.parent_import, read_owner(std::move(reader)));
    }
  }
  CALDERMOSS_TRY_ASSIGN(rec.parent_pm_thread_id, r.optional_string("parentPmThreadId"));
  CALDERMOSS_TRY_ASSIGN(rec.authorization_source, r.optional_string("authorizationSource"));
  CALDERMOSS_TRY_ASSIGN(rec.cleanup_status, r.optional_string("cleanupStatus"));
  {
    CALDERMOSS_TRY(disclosure, r.object("disclosure"));
    CALDERMOSS_TRY_ASSIGN(rec.disclosure, read_disclosure(std::move(disclosure)));
  }
  CALDERMOSS_TRY_ASSIGN(rec.consented_at, r.string("consentedAt"));
  CALDERMOSS_TRY_ASSIGN(rec.upload_started_at, r.optional_string("uploadStartedAt"));
  CALDERMOSS_TRY_ASSIGN(rec.uploaded_at, r.optional_string("uploadedAt"));
  CALDERMOSS_TRY_ASSIGN(rec.completed_at, r.optional_string("completedAt"));
  CALDERMOSS_TRY_ASSIGN(rec.provider_file_name, r.optional_string("providerFileName"));
  CALDERMOSS_TRY_ASSIGN(rec.result_text, r.optional_string("resultText"));
  CALDERMOSS_TRY_ASSIGN(rec.usage, read_usage(r));
  CALDERMOSS_TRY_ASSIGN(rec.failure_code, r.optional_string("failureCode"));
  CALDERMOSS_TRY_ASSIGN(rec.failure_message, r.optional_string("failureMessage"));
  CALDERMOSS_TRY_ASSIGN(rec.repair_action, r.optional_string("repairAction"));
  CALDERMOSS_TRY_ASSIGN(rec.created_at, r.string("createdAt"));
  CALDERMOSS_TRY_ASSIGN(rec.updated_at, r.string("updatedAt"));
  return rec;
}

// Counts the owners a record names: the import owner plus the three text ids that are not blank. A
// task run and a thread give 2. The function only counts; the caller decides which number is
// acceptable.
std::uint32_t ArtifactAnalysisRecord::parent_count() const {
  // 2^53 - 1, or 9007199254740991, the largest integer up to which a double holds each one
  // exactly.
  constexpr std::uint64_t kLargestExact = (std::uint64_t{1} << 53) - 1;
  std::uint32_t count = 0;
  if (parent_import) {
    const ImportAnalysisOwner& o = *parent_import;
    // A malformed import owner makes the whole answer 0, even if other parents are set. With a bad
    // attempt id and a valid task run the result is 0, not 1, so the bad owner cannot hide behind
    // the other parent.
    if (!valid_uuid(o.import_ref) || !valid_uuid(o.attempt_id) ||
        !valid_uuid(o.copy_operation_id) || o.source_revision == 0 ||
        o.source_revision > kLargestExact)
      return 0;
    ++count;
  }
  // Pointers to the members avoid copying three optional strings.
  for (const auto* owner :
       {&parent_file_processor_run_id, &parent_task_run_id, &parent_pm_thread_id}) {
    if (!blank(*owner))
      ++count;
  }
  return count;
}

bool valid_uuid(std::string_view text) {
  return safe_text::uuid(text);
}

// Each member is written even when it has no value, as null, so the output has the same set of
// names for any request. A reader sees null for a field that was not given, not an absent member.
json::Value to_json(const UpdateRequest& u) {
  json::Value out = json::Value::object();
  out["status"] = std::string(named_enum::to_string(u.status));
  out["providerFileName"] = text_or_null(u.provider_file_name);
  out["credentialRevision"] =
      u.credential_revision ? json::Value(*u.credential_revision) : json::Value(nullptr);
  out["resultText"] = text_or_null(u.result_text);
  // An empty map is written as {} and a missing one as null, which keeps the same distinction that
  // read_usage makes.
  if (u.usage) {
    json::Value usage = json::Value::object();
    for (const auto& [name, count] : *u.usage)
      usage[name] = count;
    out["usage"] = std::move(usage);
  } else {
    out["usage"] = nullptr;
  }
  out["failureCode"] = text_or_null(u.failure_code);
  out["failureMessage"] = text_or_null(u.failure_message);
  out["repairAction"] = text_or_null(u.repair_action);
  out["cleanupStatus"] = text_or_null(u.cleanup_status);
  return out;
}

}  // namespace caldermoss::artifact_analysis::contracts
