/*
 * Carries the grant under which a copy worker acts on one operation: its identity, the plan, the
 * stored source and the control flags. CopyGrantForm reads and writes it as JSON, and valid() then
 * checks that the parts belong together. The plan is held twice, as a few typed fields to act on
 * and as the raw JSON for passing on unchanged. history() sends a Git request to the service in
 * the grant's name and succeeds only when shutdown is confirmed.
 */
#include "project_imports/source_copy_worker/grant/grant.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "project_imports/source_jobs_types/source_jobs_types.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::project_imports::source_copy_worker {

namespace http = source_worker_http;
using K = SourceFault::Kind;

namespace {

// Used for membership only; the order has no effect here.
constexpr std::array<std::string_view, 6> kPhases = {"copying",  "reserved",   "complete",
                                                     "promoted", "registered", "cleanup_pending"};

std::expected<CopyPlanFields, json::ReadError> read_plan(const json::Value& v,
                                                         std::string_view path) {
  // Only the members the service acts on are read here; the rest is the data path's to judge.
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::ignore, std::string(path)));
  CopyPlanFields plan;
  // Keeps the whole plan, including members that are not read below, so that writing the grant
  // loses none of them.
  plan.raw = std::make_shared<const json::Value>(v);
  CALDERMOSS_TRY_ASSIGN(plan.operation_id, r.string("operationId"));
  CALDERMOSS_TRY_ASSIGN(plan.import_ref, r.string("importRef"));
  CALDERMOSS_TRY_ASSIGN(plan.source_revision, r.u64("sourceRevision"));
  CALDERMOSS_TRY(project, r.string("projectPath"));
  CALDERMOSS_TRY(operation, r.string("operationPath"));
  plan.project_path = std::move(project);
  plan.operation_path = std::move(operation);
  CALDERMOSS_TRY_ASSIGN(plan.phase, r.string("phase"));
  return plan;
}

// A missing member and a null one both give a null pointer. Otherwise the value is copied, so it
// outlives the document being read.
std::shared_ptr<const json::Value> nonnull(json::ObjectReader& r, std::string_view name) {
  const json::Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return nullptr;
  return std::make_shared<const json::Value>(*v);
}

}  // namespace

// The operation path is fully determined by the project path and the operation id, so a plan
// pointing anywhere else is refused.
bool CopyPlanFields::valid() const {
  if (!safe_text::uuid(operation_id) || !safe_text::uuid(import_ref))
    return false;
  if (source_revision < 1 || source_revision > types::kMaxRevision)
    return false;
  // A path such as "/w/app/" has an empty filename and is refused. Its parent_path() would be
  // "/w/app", which would place the operation directory inside the project and not beside it.
  if (!project_path.is_absolute() || !project_path.has_filename() ||
      project_path.filename() == "." || project_path.filename() == "..") {
    return false;
  }
  if (operation_path !=
      project_path.parent_path() / (".caldermoss-copy-" + operation_id + ".pending")) {
    return false;
  }
  for (std::string_view p : kPhases)
    if (phase == p)
      return true;
  return false;
}

// Accepts exactly 64 lowercase hex digits; uppercase digits fail.
bool valid_nonce(std::string_view nonce) {
  if (nonce.size() != 64)
    return false;
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

// Each part must be valid alone and also point to the same work: the grant's reference equals the
// plan's operation id, and the plan and source agree on import and revision.
bool CopyGrant::valid() const {
  if (!plan.valid() || !source.valid())
    return false;
  if (!safe_text::uuid(native_generation))
    return false;
  if (operation_ref != plan.operation_id)
    return false;
  if (plan.import_ref != source.import_ref || plan.source_revision != source.source_revision)
    return false;
  if (!valid_nonce(nonce))
    return false;
  if (review_ref && !safe_text::uuid(*review_ref))
    return false;
  // The review and inspection records are judged where they are used.
  return (!review || review->is_object()) && (!inspection || inspection->is_object());
}

// Needs an object, since the iterator's key() is not available for arrays. The map orders the
// names and holds pointers into the argument, so each value is copied just once, into the result.
json::Value sorted_members(const json::Value& object) {
  std::map<std::string, const json::Value*> byname;
  for (auto it = object.begin(); it != object.end(); ++it)
    byname.emplace(it.key(), &it.value());
  json::Value out = json::Value::object();
  for (const auto& [name, value] : byname)
    out[name] = *value;
  return out;
}

// The three members that identify the grant to the service; history() adds the request's own
// members to them.
json::Value CopyGrant::body() const {
  json::Value body = json::Value::object();
  body["nativeGeneration"] = native_generation;
  body["nonce"] = nonce;
  body["operationRef"] = operation_ref;
  return body;
}

SourceFault history_fault(types::ErrorCode code) {
  return source_jobs_types::from_copy_git(code, SourceFault(K::DependencyUnavailable));
}

// The outcome has three groups: no reply is ShutdownUnconfirmed, a reply that contradicts itself
// is EvidenceIncomplete, and a well-formed error is translated by history_fault().
std::expected<void, SourceFault> CopyGrant::history(const http::NativeImportHttp& client,
                                                    const json::Value& request) const {
  if (!request.is_object())
    return std::unexpected(SourceFault(K::EvidenceIncomplete));
  json::Value merged = body();
  // Request members are written last, so one that shares a name with a member of body() replaces
  // it.
  for (auto it = request.begin(); it != request.end(); ++it)
    merged[it.key()] = it.value();
  auto reply = client.post<http::GitReplyForm>(http::kCopyGit, sorted_members(merged));
  if (!reply)
    return std::unexpected(SourceFault(K::ShutdownUnconfirmed));
  if (const auto* result = reply->result()) {
    // A result counts only when the reply is marked ok and confirms shutdown; one without the
    // other is not enough.
    if (!reply->ok || !result->shutdown_confirmed)
      return std::unexpected(SourceFault(K::EvidenceIncomplete));
    return {};
  }
  // Reached only when there is no result, and relies on the reply then holding an error.
  const types::SafeError& error = *reply->error();
  // An error inside a reply marked ok is a contradiction, so its code is not used.
  if (reply->ok || !error.valid())
    return std::unexpected(SourceFault(K::EvidenceIncomplete));
  return std::unexpected(history_fault(error.code));
}

// A default stop_token can never be asked to stop, so cleanup under this control is bounded by its
// time limits of 120 and 10 seconds and not by a cancelled job.
std::expected<source_fault::InspectionControl, SourceFault> cleanup_control() {
  return source_fault::InspectionControl::create(
      std::stop_token{}, source_fault::InspectionLimits::with_times(std::chrono::seconds(120),
                                                                    std::chrono::seconds(10)));
}

std::expected<source_copy_worker::CopyGrant, json::ReadError>
source_copy_worker::CopyGrantForm::read(const json::Value& v, std::string_view path) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(v, json::UnknownMembers::reject, std::string(path)));
  source_copy_worker::CopyGrant g;
  CALDERMOSS_TRY_ASSIGN(g.operation_ref, r.string("operationRef"));
  CALDERMOSS_TRY_ASSIGN(g.native_generation, r.string("nativeGeneration"));
  CALDERMOSS_TRY_ASSIGN(g.nonce, r.string("nonce"));
  CALDERMOSS_TRY(plan, r.value("plan"));
  CALDERMOSS_TRY_ASSIGN(g.plan, source_copy_worker::read_plan(*plan, r.member_path("plan")));
  CALDERMOSS_TRY(source, r.value("source"));
  CALDERMOSS_TRY_ASSIGN(g.source,
                        source_types::StoredSourceForm::read(*source, r.member_path("source")));
  g.review = source_copy_worker::nonnull(r, "review");
  g.inspection = source_copy_worker::nonnull(r, "inspection");
  CALDERMOSS_TRY_ASSIGN(g.review_ref, r.optional_string("reviewRef"));
  CALDERMOSS_TRY_ASSIGN(g.cancelled, r.boolean("cancelled"));
  CALDERMOSS_TRY_ASSIGN(g.stop_requested, r.boolean("stopRequested"));
  CALDERMOSS_TRY_ASSIGN(g.recovery, r.boolean("recovery"));
  CALDERMOSS_TRY_ASSIGN(g.cleanup_allowed, r.boolean("cleanupAllowed"));
  CALDERMOSS_TRY_ASSIGN(g.discard, r.boolean("discard"));
  CALDERMOSS_CHECK(r.finish());
  return g;
}

// Optional parts are written as null, which read() takes as absent.
void source_copy_worker::CopyGrantForm::write(const source_copy_worker::CopyGrant& g,
                                              json::Value& out) {
  out = json::Value::object();
  out["operationRef"] = g.operation_ref;
  out["nativeGeneration"] = g.native_generation;
  out["nonce"] = g.nonce;
  // The plan comes from the raw JSON, so a change made to the typed plan fields, such as the
  // phase, does not appear in the output.
  out["plan"] = g.plan.raw ? *g.plan.raw : json::Value();
  source_types::StoredSourceForm::write(g.source, out["source"]);
  out["review"] = g.review ? *g.review : json::Value();
  out["inspection"] = g.inspection ? *g.inspection : json::Value();
  out["reviewRef"] = g.review_ref ? json::Value(*g.review_ref) : json::Value();
  out["cancelled"] = g.cancelled;
  out["stopRequested"] = g.stop_requested;
  out["recovery"] = g.recovery;
  out["cleanupAllowed"] = g.cleanup_allowed;
  out["discard"] = g.discard;
}

}  // namespace caldermoss::project_imports::source_copy_worker
