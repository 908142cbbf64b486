/*
 * Maps a library file record, and the smaller records inside it, between the agent service's JSON
 * and C++ structs. One constant table per struct pairs each JSON name with the member that holds
 * it, and says whether that name may be null or left out. A reader and its to_json share the same
 * table, so a field is declared once and both directions follow. The file record's table builds on
 * the smaller ones, and no state is kept between calls.
 */
#include "resources/contracts/contracts.hpp"

#include "resources/wire/form.hpp"
#include "resources/wire/wire.hpp"

namespace caldermoss::resources::contracts {
namespace {

namespace record = json::record;
using record::Text;
using record::Texts;
using wire::kForm;

using M = ResourceMetadataSummary;
// Only tags and tagCount must be present with a value here. The texts and confidence are optionals
// that hold nothing for a null, while keyEntities is a plain list that stays empty when the reply
// leaves it out. The two counts are read independently: two tags sent with a tagCount of 5 come
// out as two tags and 5.
constexpr auto kMetadataSummary =
    record::fields<M>(kForm, record::or_null<Text>("description", &M::description),
                      record::or_null<Text>("shortDescription", &M::short_description),
                      record::or_null<Text>("category", &M::category),
                      record::or_null<Text>("subcategory", &M::subcategory),
                      record::required<Texts>("tags", &M::tags),
                      record::required<record::Int<std::uint32_t>>("tagCount", &M::tag_count),
                      record::or_null<record::Number>("confidence", &M::confidence),
                      record::or_null<Text>("language", &M::language),
                      record::defaulted<Texts>("keyEntities", &M::key_entities),
                      record::or_null<Text>("processingNotes", &M::processing_notes));

using G = ResourceGeminiProvenance;
// All three texts are required, so provenance is either complete or, in the file record, null as a
// whole.
constexpr auto kGeminiProvenance =
    record::fields<G>(kForm, record::required<Text>("model", &G::model),
                      record::required<Text>("analysisCompletedAt", &G::analysis_completed_at),
                      record::required<Text>("auditRunId", &G::audit_run_id));

using O = ConversationFileOrigin;
// Both ids are required: an origin naming a thread without its attachment does not read.
constexpr auto kConversationFileOrigin =
    record::fields<O>(kForm, record::required<Text>("threadId", &O::thread_id),
                      record::required<Text>("attachmentId", &O::attachment_id));

using F = ResourceFileRecord;
// The nested tables are template arguments here, so they must be defined above this one. The
// wrapper on each line decides how absence is treated: optional leaves the name out when writing,
// or_null writes null, and defaulted lets a reply omit it. Changing a wrapper therefore changes
// what the page receives as well as what is accepted. The enums know only the words in the
// header's name tables, so a new state needs an enumerator and a name there. byteSize is held in
// 32 bits, which ends at 4294967295.
constexpr auto kFileRecord = record::fields<F>(
    kForm,
    record::optional<record::Calls<media_contracts::read_media_summary>>("mediaSummary",
                                                                         &F::media_summary),
    record::optional<record::Calls<generated_image_contracts::read_provenance>>(
        "generatedImage", &F::generated_image),
    record::optional<record::Of<kConversationFileOrigin>>("conversationFile",
                                                          &F::conversation_file),
    record::defaulted<record::List<record::Calls<metadata_issue_contracts::read_metadata_issue>>>(
        "metadataIssues", &F::metadata_issues),
    record::required<Text>("projectId", &F::project_id),
    record::required<Text>("resourceId", &F::resource_id),
    record::required<Text>("fileId", &F::file_id),
    record::required<Text>("fileName", &F::file_name),
    record::or_null<Text>("mimeType", &F::mime_type),
    record::required<record::Int<std::uint32_t>>("byteSize", &F::byte_size),
    record::required<Text>("sha256", &F::sha256),
    record::required<record::Enum<ResourceFileState>>("fileState", &F::file_state),
    record::required<record::Enum<ResourceProcessingState>>("processingState",
                                                            &F::processing_state),
    record::defaulted<record::Enum<ResourceProcessingMode>>("processingMode", &F::processing_mode),
    record::or_null<record::Enum<ResourceProcessingStage>>("processingStage", &F::processing_stage),
    record::or_null<Text>("processingRequestedAt", &F::processing_requested_at),
    record::or_null<record::Enum<ResourceProcessingSkipReason>>("processingSkipReason",
                                                                &F::processing_skip_reason),
    record::or_null<record::Of<kGeminiProvenance>>("geminiProvenance", &F::gemini_provenance),
    record::required<record::Bool>("retryable", &F::retryable),
    record::or_null<Text>("latestRunId", &F::latest_run_id),
    record::or_null<Text>("latestRunStatus", &F::latest_run_status),
    record::required<record::Of<kMetadataSummary>>("metadataSummary", &F::metadata_summary),
    record::or_null<Text>("failureReason", &F::failure_reason),
    record::or_null<Text>("repairAction", &F::repair_action),
    record::required<Text>("createdAt", &F::created_at),
    record::required<Text>("updatedAt", &F::updated_at),
    record::or_null<Text>("processedAt", &F::processed_at),
    record::or_null<record::Calls<publication_contracts::read_publication>>("publication",
                                                                            &F::publication));

}  // namespace

// Reads a summary standing on its own; inside a file record the same table is applied directly, so
// both places accept the same shape.
std::expected<ResourceMetadataSummary, json::ReadError> read_metadata_summary(
    const json::Value& value, std::string_view path) {
  return wire::read<kMetadataSummary>(value, path);
}

// The error, if any, comes back in the expected rather than as a half-filled struct.
std::expected<ResourceGeminiProvenance, json::ReadError> read_gemini_provenance(
    const json::Value& value, std::string_view path) {
  return wire::read<kGeminiProvenance>(value, path);
}

// Takes the origin object itself. Its absence is handled one level up, by the file record's
// optional entry.
std::expected<ConversationFileOrigin, json::ReadError> read_conversation_file_origin(
    const json::Value& value, std::string_view path) {
  return wire::read<kConversationFileOrigin>(value, path);
}

// Also the element reader for the resources list of the processing status, so a stricter rule in
// the table above can make that whole reply unreadable, not just one file.
std::expected<ResourceFileRecord, json::ReadError> read_file_record(const json::Value& value,
                                                                    std::string_view path) {
  return wire::read<kFileRecord>(value, path);
}

// Writes tag_count as stored and does not recount tags, which keeps the service's figure intact.
json::Value to_json(const ResourceMetadataSummary& summary) {
  return record::write(kMetadataSummary, summary);
}

// Uses the reader's table, so the JSON names match those that were read.
json::Value to_json(const ResourceGeminiProvenance& provenance) {
  return record::write(kGeminiProvenance, provenance);
}

// Expects an origin that exists; a file without one is dealt with when the file record is written.
json::Value to_json(const ConversationFileOrigin& origin) {
  return record::write(kConversationFileOrigin, origin);
}

// A file with no publication gets "publication": null, whereas one with no media summary has no
// "mediaSummary" name at all. Code that reads the result has to allow for both forms.
json::Value to_json(const ResourceFileRecord& file) {
  return record::write(kFileRecord, file);
}

}  // namespace caldermoss::resources::contracts
