/*
 * Converts project delivery records between JSON and their C++ types, in both directions. Each
 * reader opens the object, fills a local record field by field and returns at the first error, so
 * a caller never gets a half-filled record. Lists hand a per-element reader to read_list, and that
 * reader receives the element's path so an error can say where it arose. Writers differ in how
 * they show an absent value: some fields become null, others are left out, and that difference is
 * part of the format.
 */
#include "project_creation/deliveries/records.hpp"

#include <nlohmann/json.hpp>

#include "project_creation/wire/wire.hpp"
#include "result/try.hpp"

namespace caldermoss::project_creation::deliveries {

using json::ObjectReader;
using json::ReadError;
using wire::object_of;
using wire::optional_text;
using wire::read_enum;
using wire::read_list;
using wire::read_optional_enum;

namespace {

// Shared by the list result and the recovery result, so both write a delivery in the same form.
// Starting from an array makes an empty list [] and not null.
json::Value deliveries_json(const std::vector<ProjectDeliveryRecord>& deliveries) {
  json::Value out = json::Value::array();
  for (const auto& d : deliveries)
    out.push_back(to_json(d));
  return out;
}

// Takes the path by value because object_of consumes it. The signature matches what read_list
// expects of an element reader.
std::expected<ProjectDeliveryRecoveryCandidate, ReadError> read_candidate(const json::Value& value,
                                                                          std::string path) {
  CALDERMOSS_TRY(r, object_of(value, std::move(path)));
  ProjectDeliveryRecoveryCandidate c;
  CALDERMOSS_TRY_ASSIGN(c.resource_id, r.string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(c.task_id, r.string("taskId"));
  CALDERMOSS_TRY_ASSIGN(c.result_id, r.string("resultId"));
  CALDERMOSS_TRY_ASSIGN(c.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(c.byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY_ASSIGN(c.mime_type, r.optional_string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(c.suggested_role, read_enum<ProjectDeliveryRole>(r, "suggestedRole"));
  CALDERMOSS_TRY_ASSIGN(c.suggested_path, r.string("suggestedPath"));
  // The one optional member that the matching to_json leaves out when absent; mimeType above is
  // written as null.
  CALDERMOSS_TRY_ASSIGN(c.final_file_outcome_id, r.optional_string("finalFileOutcomeId"));
  return c;
}

// Reads one element for from_json_arg, which puts the path and message of an error into its own
// text.
std::expected<ProjectDeliveryRecoveryInput, ReadError> read_input(const json::Value& value,
                                                                  std::string path) {
  CALDERMOSS_TRY(r, object_of(value, std::move(path)));
  ProjectDeliveryRecoveryInput in;
  CALDERMOSS_TRY_ASSIGN(in.resource_id, r.string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(in.role, read_enum<ProjectDeliveryRole>(r, "role"));
  CALDERMOSS_TRY_ASSIGN(in.final_file_outcome_id, r.optional_string("finalFileOutcomeId"));
  CALDERMOSS_TRY_ASSIGN(in.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(in.delivery_path, r.string("deliveryPath"));
  return in;
}

}  // namespace

// Used as the element reader for both results that hold deliveries, so a new required field here
// affects both.
std::expected<ProjectDeliveryRecord, ReadError> read_delivery(const json::Value& value,
                                                              std::string path) {
  CALDERMOSS_TRY(r, object_of(value, std::move(path)));
  ProjectDeliveryRecord d;
  CALDERMOSS_TRY_ASSIGN(d.delivery_id, r.string("deliveryId"));
  CALDERMOSS_TRY_ASSIGN(d.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(d.task_id, r.optional_string("taskId"));
  CALDERMOSS_TRY_ASSIGN(d.result_id, r.optional_string("resultId"));
  CALDERMOSS_TRY_ASSIGN(d.resource_id, r.string("resourceId"));
  // The role and acceptance state must be names from their enumerations, whereas status and
  // repositoryBackupStatus are kept as plain text and pass through with whatever wording the
  // sender used.
  CALDERMOSS_TRY_ASSIGN(d.delivery_role, read_enum<ProjectDeliveryRole>(r, "deliveryRole"));
  CALDERMOSS_TRY_ASSIGN(d.final_file_outcome_id, r.optional_string("finalFileOutcomeId"));
  // Absence is allowed here, but a disposition that is present still has to be read as one of the
  // enumeration's values.
  CALDERMOSS_TRY_ASSIGN(
      d.final_file_disposition,
      read_optional_enum<ProjectDeliveryFinalFileDisposition>(r, "finalFileDisposition"));
  CALDERMOSS_TRY_ASSIGN(d.display_name, r.string("displayName"));
  CALDERMOSS_TRY_ASSIGN(d.relative_path, r.string("relativePath"));
  CALDERMOSS_TRY_ASSIGN(d.sha256, r.string("sha256"));
  CALDERMOSS_TRY_ASSIGN(d.byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY_ASSIGN(d.mime_type, r.optional_string("mimeType"));
  CALDERMOSS_TRY_ASSIGN(d.status, r.string("status"));
  CALDERMOSS_TRY_ASSIGN(d.failure_reason, r.optional_string("failureReason"));
  CALDERMOSS_TRY_ASSIGN(d.published_at, r.optional_string("publishedAt"));
  CALDERMOSS_TRY_ASSIGN(d.retryable, r.boolean("retryable"));
  CALDERMOSS_TRY_ASSIGN(d.repository_backup_status, r.string("repositoryBackupStatus"));
  CALDERMOSS_TRY_ASSIGN(d.repository_backup_detail, r.optional_string("repositoryBackupDetail"));
  CALDERMOSS_TRY_ASSIGN(d.superseded, r.boolean("superseded"));
  CALDERMOSS_TRY_ASSIGN(d.acceptance_state,
                        read_enum<ProjectDeliveryAcceptanceState>(r, "acceptanceState"));
  return d;
}

// Writes every key each time, with null for an absent optional, so a reader can count on the key
// being there. A field added to the record must be added here and in read_delivery, or it is lost
// on the way through.
json::Value to_json(const ProjectDeliveryRecord& d) {
  json::Value out = json::Value::object();
  out["deliveryId"] = d.delivery_id;
  out["projectId"] = d.project_id;
  out["taskId"] = optional_text(d.task_id);
  out["resultId"] = optional_text(d.result_id);
  out["resourceId"] = d.resource_id;
  out["deliveryRole"] = named_enum::to_string(d.delivery_role);
  out["finalFileOutcomeId"] = optional_text(d.final_file_outcome_id);
  // Both branches are wrapped in json::Value because the conditional operator needs a common type
  // for the name and the null.
  out["finalFileDisposition"] = d.final_file_disposition
                                    ? json::Value(named_enum::to_string(*d.final_file_disposition))
                                    : json::Value(nullptr);
  out["displayName"] = d.display_name;
  out["relativePath"] = d.relative_path;
  out["sha256"] = d.sha256;
  out["byteSize"] = d.byte_size;
  out["mimeType"] = optional_text(d.mime_type);
  out["status"] = d.status;
  out["failureReason"] = optional_text(d.failure_reason);
  out["publishedAt"] = optional_text(d.published_at);
  out["retryable"] = d.retryable;
  out["repositoryBackupStatus"] = d.repository_backup_status;
  out["repositoryBackupDetail"] = optional_text(d.repository_backup_detail);
  out["superseded"] = d.superseded;
  out["acceptanceState"] = named_enum::to_string(d.acceptance_state);
  return out;
}

// The empty path marks the top level, so errors are located from the reply itself.
std::expected<ProjectDeliveryListResult, ReadError> read_list_result(const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ProjectDeliveryListResult out;
  CALDERMOSS_TRY_ASSIGN(out.deliveries,
                        read_list<ProjectDeliveryRecord>(r, "deliveries", read_delivery));
  return out;
}

json::Value to_json(const ProjectDeliveryListResult& result) {
  json::Value out = json::Value::object();
  out["deliveries"] = deliveries_json(result.deliveries);
  return out;
}

std::expected<ProjectDeliveryRecoveryResult, ReadError> read_recovery_result(
    const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ProjectDeliveryRecoveryResult out;
  // The count is taken as sent and is not compared with the number of deliveries that follow.
  CALDERMOSS_TRY_ASSIGN(out.recovered, r.integer<std::uint32_t>("recovered"));
  CALDERMOSS_TRY_ASSIGN(out.deliveries,
                        read_list<ProjectDeliveryRecord>(r, "deliveries", read_delivery));
  return out;
}

json::Value to_json(const ProjectDeliveryRecoveryResult& result) {
  json::Value out = json::Value::object();
  out["recovered"] = result.recovered;
  out["deliveries"] = deliveries_json(result.deliveries);
  return out;
}

// An empty candidates array is a valid result; the member itself has to be present.
std::expected<ProjectDeliveryRecoveryCandidates, ReadError> read_recovery_candidates(
    const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ProjectDeliveryRecoveryCandidates out;
  CALDERMOSS_TRY_ASSIGN(
      out.candidates, read_list<ProjectDeliveryRecoveryCandidate>(r, "candidates", read_candidate));
  return out;
}

// A candidate without a MIME type or outcome identifier gives "mimeType": null and no
// finalFileOutcomeId key at all.
json::Value to_json(const ProjectDeliveryRecoveryCandidates& result) {
  json::Value candidates = json::Value::array();
  for (const auto& c : result.candidates) {
    json::Value o = json::Value::object();
    o["resourceId"] = c.resource_id;
    o["taskId"] = c.task_id;
    o["resultId"] = c.result_id;
    o["displayName"] = c.display_name;
    o["byteSize"] = c.byte_size;
    o["mimeType"] = optional_text(c.mime_type);
    o["suggestedRole"] = named_enum::to_string(c.suggested_role);
    o["suggestedPath"] = c.suggested_path;
    // Left out and not written as null, as in the recovery input that is sent back with the same
    // member.
    if (c.final_file_outcome_id)
      o["finalFileOutcomeId"] = *c.final_file_outcome_id;
    // The object is moved into the array; the next pass starts with a new one, so an omitted key
    // can't carry over from the candidate before.
    candidates.push_back(std::move(o));
  }
  json::Value out = json::Value::object();
  out["candidates"] = std::move(candidates);
  return out;
}

// exported and fileName are required even when exported is false; only unrevealedPath may be
// missing.
std::expected<ProjectDeliveryExportResult, ReadError> read_export_result(const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ProjectDeliveryExportResult out;
  CALDERMOSS_TRY_ASSIGN(out.exported, r.boolean("exported"));
  CALDERMOSS_TRY_ASSIGN(out.file_name, r.string("fileName"));
  CALDERMOSS_TRY_ASSIGN(out.unrevealed_path, r.optional_string("unrevealedPath"));
  return out;
}

json::Value to_json(const ProjectDeliveryExportResult& result) {
  json::Value out = json::Value::object();
  out["exported"] = result.exported;
  out["fileName"] = result.file_name;
  // The presence of the key carries the information, so it is written only when there is a path.
  if (result.unrevealed_path)
    out["unrevealedPath"] = *result.unrevealed_path;
  return out;
}

// Both flags are optional, so a reply that answers only one of the two actions is accepted.
std::expected<ProjectDeliveryActionResult, ReadError> read_action_result(const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ProjectDeliveryActionResult out;
  CALDERMOSS_TRY_ASSIGN(out.opened, r.optional_boolean("opened"));
  CALDERMOSS_TRY_ASSIGN(out.revealed, r.optional_boolean("revealed"));
  return out;
}

json::Value to_json(const ProjectDeliveryActionResult& result) {
  json::Value out = json::Value::object();
  // Keeps three states apart: true, false and not stated. A reply with only opened set to true is
  // written as opened true and revealed null.
  out["opened"] = result.opened ? json::Value(*result.opened) : json::Value(nullptr);
  out["revealed"] = result.revealed ? json::Value(*result.revealed) : json::Value(nullptr);
  return out;
}

std::expected<ProjectDeliverySettings, ReadError> read_settings(const json::Value& value) {
  CALDERMOSS_TRY(r, object_of(value, {}));
  ProjectDeliverySettings out;
  CALDERMOSS_TRY_ASSIGN(out.directory, r.string("directory"));
  return out;
}

json::Value to_json(const ProjectDeliverySettings& settings) {
  json::Value out = json::Value::object();
  out["directory"] = settings.directory;
  return out;
}

// Uses the same keys that read_input reads, so an input taken from the page can be written out
// again unchanged. The two must be edited together.
json::Value to_json(const ProjectDeliveryRecoveryInput& input) {
  json::Value out = json::Value::object();
  out["resourceId"] = input.resource_id;
  out["role"] = named_enum::to_string(input.role);
  // An absent identifier leaves the key out, unlike the null that the delivery record writes for
  // the same member.
  if (input.final_file_outcome_id)
    out["finalFileOutcomeId"] = *input.final_file_outcome_id;
  out["displayName"] = input.display_name;
  out["deliveryPath"] = input.delivery_path;
  return out;
}

// Builds the whole list or fails: the first bad element ends the loop and the inputs read before
// it are discarded. An empty array succeeds and gives an empty list.
std::expected<ProjectDeliveryRecoveryInputs, std::string>
ProjectDeliveryRecoveryInputs::from_json_arg(const json::Value& value) {
  // The name given here is the root of the element paths, so errors point into deliveries although
  // the argument is the bare array.
  auto array = json::ArrayReader::over(value, json::UnknownMembers::ignore, "deliveries");
  if (!array)
    return std::unexpected(std::string("expected an array of delivery inputs"));
  ProjectDeliveryRecoveryInputs out;
  // Counts by index because element_path needs the position to name the element in an error.
  for (std::size_t i = 0; i < array->size(); ++i) {
    auto input = read_input((*array)[i], array->element_path(i));
    // Joins place and reason into one line, since this function returns plain text and not a
    // ReadError.
    if (!input)
      return std::unexpected(input.error().path + ": " + input.error().message);
    out.value.push_back(std::move(*input));
  }
  return out;
}

}  // namespace caldermoss::project_creation::deliveries
