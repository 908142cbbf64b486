#include "resources/contracts/contracts.hpp"

#include "resources/wire/wire.hpp"

namespace caldermoss::resources::contracts {

using json::ObjectReader;
using json::ReadError;

std::expected<ResourceMetadataSummary, ReadError> read_metadata_summary(const json::Value& value,
                                                                        std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ResourceMetadataSummary, ReadError> {
        ResourceMetadataSummary s;
        CALDERMOSS_TRY_ASSIGN(s.description, r.optional_string("description"));
        CALDERMOSS_TRY_ASSIGN(s.short_description, r.optional_string("shortDescription"));
        CALDERMOSS_TRY_ASSIGN(s.category, r.optional_string("category"));
        CALDERMOSS_TRY_ASSIGN(s.subcategory, r.optional_string("subcategory"));
        CALDERMOSS_TRY_ASSIGN(s.tags, wire::strings_member(r, "tags"));
        CALDERMOSS_TRY_ASSIGN(s.tag_count, r.integer<std::uint32_t>("tagCount"));
        CALDERMOSS_TRY_ASSIGN(s.confidence, r.optional_number("confidence"));
        CALDERMOSS_TRY_ASSIGN(s.language, r.optional_string("language"));
        CALDERMOSS_TRY(entities, wire::defaulted_member(r, "keyEntities"));
        if (entities != nullptr)
          CALDERMOSS_TRY_ASSIGN(s.key_entities, wire::strings_member(r, "keyEntities"));
        CALDERMOSS_TRY_ASSIGN(s.processing_notes, r.optional_string("processingNotes"));
        return s;
      });
}

std::expected<ResourceGeminiProvenance, ReadError> read_gemini_provenance(const json::Value& value,
                                                                          std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ResourceGeminiProvenance, ReadError> {
        ResourceGeminiProvenance p;
        CALDERMOSS_TRY_ASSIGN(p.model, r.string("model"));
        CALDERMOSS_TRY_ASSIGN(p.analysis_completed_at, r.string("analysisCompletedAt"));
        CALDERMOSS_TRY_ASSIGN(p.audit_run_id, r.string("auditRunId"));
        return p;
      });
}

std::expected<ConversationFileOrigin, ReadError> read_conversation_file_origin(
    const json::Value& value, std::string_view path) {
  return wire::read_object(value, path, json::UnknownMembers::ignore,
                           [](ObjectReader& r) -> std::expected<ConversationFileOrigin, ReadError> {
                             ConversationFileOrigin o;
                             CALDERMOSS_TRY_ASSIGN(o.thread_id, r.string("threadId"));
                             CALDERMOSS_TRY_ASSIGN(o.attachment_id, r.string("attachmentId"));
                             return o;
                           });
}

std::expected<ResourceFileRecord, ReadError> read_file_record(const json::Value& value,
                                                              std::string_view path) {
  return wire::read_object(
      value, path, json::UnknownMembers::ignore,
      [](ObjectReader& r) -> std::expected<ResourceFileRecord, ReadError> {
        ResourceFileRecord f;
        CALDERMOSS_TRY_ASSIGN(
            f.media_summary,
            wire::optional_member(r, "mediaSummary", media_contracts::read_media_summary));
        CALDERMOSS_TRY_ASSIGN(
            f.generated_image,
            wire::optional_member(r, "generatedImage", generated_image_contracts::read_provenance));
        CALDERMOSS_TRY_ASSIGN(
            f.conversation_file,
            wire::optional_member(r, "conversationFile", read_conversation_file_origin));
        CALDERMOSS_TRY_ASSIGN(
            f.metadata_issues,
            wire::defaulted_list_member<ResourceMetadataIssue>(
                r, "metadataIssues", metadata_issue_contracts::read_metadata_issue));
        CALDERMOSS_TRY_ASSIGN(f.project_id, r.string("projectId"));
        CALDERMOSS_TRY_ASSIGN(f.resource_id, r.string("resourceId"));
        CALDERMOSS_TRY_ASSIGN(f.file_id, r.string("fileId"));
        CALDERMOSS_TRY_ASSIGN(f.file_name, r.string("fileName"));
        CALDERMOSS_TRY_ASSIGN(f.mime_type, r.optional_string("mimeType"));
        CALDERMOSS_TRY_ASSIGN(f.byte_size, r.integer<std::uint32_t>("byteSize"));
        CALDERMOSS_TRY_ASSIGN(f.sha256, r.string("sha256"));
        CALDERMOSS_TRY_ASSIGN(f.file_state, wire::enum_member<ResourceFileState>(r, "fileState"));
        CALDERMOSS_TRY_ASSIGN(f.processing_state,
                              wire::enum_member<ResourceProcessingState>(r, "processingState"));
        CALDERMOSS_TRY(mode, wire::defaulted_member(r, "processingMode"));
        if (mode != nullptr)
          CALDERMOSS_TRY_ASSIGN(f.processing_mode, wire::read_enum<ResourceProcessingMode>(
                                                       *mode, r.member_path("processingMode")));
        CALDERMOSS_TRY_ASSIGN(
            f.processing_stage,
            wire::optional_enum_member<ResourceProcessingStage>(r, "processingStage"));
        CALDERMOSS_TRY_ASSIGN(f.processing_requested_at,
                              r.optional_string("processingRequestedAt"));
        CALDERMOSS_TRY_ASSIGN(
            f.processing_skip_reason,
            wire::optional_enum_member<ResourceProcessingSkipReason>(r, "processingSkipReason"));
        CALDERMOSS_TRY_ASSIGN(f.gemini_provenance,
                              wire::optional_member(r, "geminiProvenance", read_gemini_provenance));
        CALDERMOSS_TRY_ASSIGN(f.retryable, r.boolean("retryable"));
        CALDERMOSS_TRY_ASSIGN(f.latest_run_id, r.optional_string("latestRunId"));
        CALDERMOSS_TRY_ASSIGN(f.latest_run_status, r.optional_string("latestRunStatus"));
        CALDERMOSS_TRY_ASSIGN(f.metadata_summary,
                              wire::member(r, "metadataSummary", read_metadata_summary));
        CALDERMOSS_TRY_ASSIGN(f.failure_reason, r.optional_string("failureReason"));
        CALDERMOSS_TRY_ASSIGN(f.repair_action, r.optional_string("repairAction"));
        CALDERMOSS_TRY_ASSIGN(f.created_at, r.string("createdAt"));
        CALDERMOSS_TRY_ASSIGN(f.updated_at, r.string("updatedAt"));
        CALDERMOSS_TRY_ASSIGN(f.processed_at, r.optional_string("processedAt"));
        CALDERMOSS_TRY_ASSIGN(
            f.publication,
            wire::optional_member(r, "publication", publication_contracts::read_publication));
        return f;
      });
}

json::Value to_json(const ResourceMetadataSummary& summary) {
  json::Value out = json::Value::object();
  out["description"] = wire::or_null(summary.description);
  out["shortDescription"] = wire::or_null(summary.short_description);
  out["category"] = wire::or_null(summary.category);
  out["subcategory"] = wire::or_null(summary.subcategory);
  out["tags"] = wire::strings(summary.tags);
  out["tagCount"] = summary.tag_count;
  out["confidence"] = wire::or_null(summary.confidence);
  out["language"] = wire::or_null(summary.language);
  out["keyEntities"] = wire::strings(summary.key_entities);
  out["processingNotes"] = wire::or_null(summary.processing_notes);
  return out;
}

json::Value to_json(const ResourceGeminiProvenance& provenance) {
  json::Value out = json::Value::object();
  out["model"] = provenance.model;
  out["analysisCompletedAt"] = provenance.analysis_completed_at;
  out["auditRunId"] = provenance.audit_run_id;
  return out;
}

json::Value to_json(const ConversationFileOrigin& origin) {
  json::Value out = json::Value::object();
  out["threadId"] = origin.thread_id;
  out["attachmentId"] = origin.attachment_id;
  return out;
}

json::Value to_json(const ResourceFileRecord& f) {
  json::Value out = json::Value::object();
  if (f.media_summary)
    out["mediaSummary"] = to_json(*f.media_summary);
  if (f.generated_image)
    out["generatedImage"] = to_json(*f.generated_image);
  if (f.conversation_file)
    out["conversationFile"] = to_json(*f.conversation_file);
  out["metadataIssues"] = wire::list(f.metadata_issues);
  out["projectId"] = f.project_id;
  out["resourceId"] = f.resource_id;
  out["fileId"] = f.file_id;
  out["fileName"] = f.file_name;
  out["mimeType"] = wire::or_null(f.mime_type);
  out["byteSize"] = f.byte_size;
  out["sha256"] = f.sha256;
  out["fileState"] = wire::name_of(f.file_state);
  out["processingState"] = wire::name_of(f.processing_state);
  out["processingMode"] = wire::name_of(f.processing_mode);
  out["processingStage"] =
      f.processing_stage ? wire::name_of(*f.processing_stage) : json::Value(nullptr);
  out["processingRequestedAt"] = wire::or_null(f.processing_requested_at);
  out["processingSkipReason"] =
      f.processing_skip_reason ? wire::name_of(*f.processing_skip_reason) : json::Value(nullptr);
  out["geminiProvenance"] = wire::or_null(f.gemini_provenance);
  out["retryable"] = f.retryable;
  out["latestRunId"] = wire::or_null(f.latest_run_id);
  out["latestRunStatus"] = wire::or_null(f.latest_run_status);
  out["metadataSummary"] = to_json(f.metadata_summary);
  out["failureReason"] = wire::or_null(f.failure_reason);
  out["repairAction"] = wire::or_null(f.repair_action);
  out["createdAt"] = f.created_at;
  out["updatedAt"] = f.updated_at;
  out["processedAt"] = wire::or_null(f.processed_at);
  out["publication"] = wire::or_null(f.publication);
  return out;
}

}  // namespace caldermoss::resources::contracts
