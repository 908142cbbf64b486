/*
 * Turns the analysis run's JSON into typed records and the application's updates into JSON.
 * Reading is driven by tables that pair a member name with a struct field and a reader;
 * read_record runs the outermost table, which nests those for the disclosure and the import owner.
 * KnownName and Counts are readers made here for enum names and token counts. parent_count judges
 * the owners after reading, so a record with a malformed owner can still be read.
 */
#include "media/analysis/contracts/contracts.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "text/text.hpp"

namespace caldermoss::artifact_analysis::contracts {
namespace {

using json::ReadError;

namespace record = json::record;
using record::optional;
using record::required;
using record::Text;

// Plugs into the tables through its type and static read. The text "succeeded" gives
// ArtifactAnalysisStatus::succeeded, while an unlisted name fails the read at its path instead of
// falling back to a default.
template <named_enum::NamedEnum E>
struct KnownName {
  using type = E;
  static record::Read<E> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(text, json::as_string(v, path));
    auto parsed = named_enum::from_string<E>(text);
    if (!parsed)
      return std::unexpected(ReadError::invalid(std::string(path), "not one of the known names"));
    return *parsed;
  }
};

// The provider's token counts by name.
struct Counts {
  using type = UsageCounts;
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    // Needed before the loop because items() also walks an array and names its entries by index:
    // without it, [5] would pass as a count named "0".
    if (!v.is_object())
      return std::unexpected(record::detail::located_not_object({.path = path}));
    UsageCounts counts;
    for (const auto& [name, value] : v.items()) {
      // Names are taken as they come, but one value that as_u64 refuses fails the whole map, and
      // the error carries that member's path.
      CALDERMOSS_TRY(count, json::as_u64(value, record::member_path(path, name)));
      counts[name] = count;
    }
    return counts;
  }
};

// Shared by the disclosure and the record, so members added to either do not break reading.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// The import owner is the one nested record that refuses members it does not name.
constexpr auto kOwner = record::fields<ImportAnalysisOwner>(
    record::Options{.array_form = false, .located = true},
    required<Text>("importRef", &ImportAnalysisOwner::import_ref),
    required<Text>("attemptId", &ImportAnalysisOwner::attempt_id),
    required<record::U64>("sourceRevision", &ImportAnalysisOwner::source_revision),
    required<Text>("copyOperationId", &ImportAnalysisOwner::copy_operation_id));

using D = ArtifactAnalysisDisclosure;
// A missing required member fails the read, and with it the record that holds the disclosure; a
// missing optional one leaves its field unset.
constexpr auto kDisclosure = record::fields<D>(
    kForm, optional<record::Int<std::uint8_t>>("schemaVersion", &D::schema_version),
    required<Text>("provider", &D::provider),
    optional<record::Int<std::int64_t>>("credentialRevision", &D::credential_revision),
    required<Text>("fileName", &D::file_name), required<Text>("mimeType", &D::mime_type),
    required<record::U64>("byteSize", &D::byte_size), required<Text>("sha256", &D::sha256),
    required<Text>("purpose", &D::purpose), required<Text>("costNotice", &D::cost_notice),
    required<Text>("providerRetention", &D::provider_retention),
    required<Text>("localRetention", &D::local_retention),
    optional<KnownName<ArtifactAnalysisModality>>("modality", &D::modality),
    optional<Text>("providerMimeType", &D::provider_mime_type),
    optional<Text>("authorizationSource", &D::authorization_source));

using R = ArtifactAnalysisRecord;
// kOwner and kDisclosure are template arguments here, so they must be declared above. The status
// goes through KnownName, so a record with an unlisted status is refused as a whole.
constexpr auto kRecord = record::fields<R>(
    kForm, required<Text>("runId", &R::run_id), optional<Text>("projectId", &R::project_id),
    optional<Text>("conversationAttachmentId", &R::conversation_attachment_id),
    optional<Text>("resourceId", &R::resource_id), optional<Text>("fileId", &R::file_id),
    required<Text>("provider", &R::provider), required<Text>("model", &R::model),
    required<KnownName<ArtifactAnalysisStatus>>("status", &R::status),
    optional<Text>("parentFileProcessorRunId", &R::parent_file_processor_run_id),
    optional<Text>("parentTaskRunId", &R::parent_task_run_id),
    optional<record::Of<kOwner>>("parentImport", &R::parent_import),
    optional<Text>("parentPmThreadId", &R::parent_pm_thread_id),
    optional<Text>("authorizationSource", &R::authorization_source),
    optional<Text>("cleanupStatus", &R::cleanup_status),
    required<record::Of<kDisclosure>>("disclosure", &R::disclosure),
    required<Text>("consentedAt", &R::consented_at),
    optional<Text>("uploadStartedAt", &R::upload_started_at),
    optional<Text>("uploadedAt", &R::uploaded_at), optional<Text>("completedAt", &R::completed_at),
    optional<Text>("providerFileName", &R::provider_file_name),
    optional<Text>("resultText", &R::result_text), optional<Counts>("usage", &R::usage),
    optional<Text>("failureCode", &R::failure_code),
    optional<Text>("failureMessage", &R::failure_message),
    optional<Text>("repairAction", &R::repair_action), required<Text>("createdAt", &R::created_at),
    required<Text>("updatedAt", &R::updated_at));

// Unset, empty and whitespace-only text all count as blank, so a parent id of two spaces names no
// owner in parent_count.
bool blank(const std::optional<std::string>& text) {
  return !text || text::trim(*text).empty();
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

}  // namespace

std::expected<ArtifactAnalysisRecord, ReadError> read_record(const json::Value& value) {
  return record::read(kRecord, value);
}

std::uint32_t ArtifactAnalysisRecord::parent_count() const {
  // 2^53 - 1, or 9007199254740991: up to here a double holds every integer exactly. A source
  // revision above it is malformed, as is 0.
  constexpr std::uint64_t kLargestExact = (std::uint64_t{1} << 53) - 1;
  std::uint32_t count = 0;
  if (parent_import) {
    const ImportAnalysisOwner& o = *parent_import;
    // Returns at once instead of skipping the import: a bad import owner beside a good
    // parentTaskRunId gives 0, not 1.
    if (!valid_uuid(o.import_ref) || !valid_uuid(o.attempt_id) ||
        !valid_uuid(o.copy_operation_id) || o.source_revision == 0 ||
        o.source_revision > kLargestExact)
      return 0;
    ++count;
  }
  // These three count when they are not blank; their form is not checked. A valid import owner
  // plus a task run id gives 2.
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

json::Value to_json(const UpdateRequest& u) {
  json::Value out = json::Value::object();
  out["status"] = std::string(named_enum::to_string(u.status));
  out["providerFileName"] = text_or_null(u.provider_file_name);
  out["credentialRevision"] =
      u.credential_revision ? json::Value(*u.credential_revision) : json::Value(nullptr);
  out["resultText"] = text_or_null(u.result_text);
  // An unset map becomes null and an empty one an empty object, so the two stay distinct in the
  // body.
  if (u.usage) {
    json::Value usage = json::Value::object();
    json::reserve_members(usage, u.usage->size());
    // The names come from a map, so each is appended once.
    for (const auto& [name, count] : *u.usage)
      json::append_member(usage, name, count);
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
