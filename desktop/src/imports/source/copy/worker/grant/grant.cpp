/*
 * Reads a copy grant from JSON, checks that its parts belong together and runs the copy-git
 * exchange under its identity. CopyGrantForm works from the kGrant table, which reads the plan
 * through Plan and the review and inspection through Kept; these hold on to the received JSON so
 * that it can be written back whole. The valid() functions then judge the values, the grant's
 * calling the plan's first. history() merges a request into body(), sorts the members, posts them
 * and turns the reply into success or a fault.
 */
#include "imports/source/copy/worker/grant/grant.hpp"

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "imports/source/types/jobs/source_jobs_types.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"

namespace caldermoss::imports::source_copy_worker {

namespace http = source_worker_http;
using K = SourceFault::Kind;

namespace {

// The phase must equal one of these exactly, or the plan is not valid;
// CopyPlanFields::registered() tests for one of them by the same spelling.
constexpr std::array<std::string_view, 6> kPhases = {"copying",  "reserved",   "complete",
                                                     "promoted", "registered", "cleanup_pending"};

namespace record = json::record;
using record::required;
using record::Text;

// Only the members the service acts on are read here; the rest is the data path's to judge.
constexpr auto kPlanFields = record::fields<CopyPlanFields>(
    record::Options{.unknown = json::UnknownMembers::ignore, .array_form = false, .located = true},
    required<Text>("operationId", &CopyPlanFields::operation_id),
    required<Text>("importRef", &CopyPlanFields::import_ref),
    required<record::U64>("sourceRevision", &CopyPlanFields::source_revision),
    required<record::Path>("projectPath", &CopyPlanFields::project_path),
    required<record::Path>("operationPath", &CopyPlanFields::operation_path),
    required<Text>("phase", &CopyPlanFields::phase));

// The plan as the service sent it, with the members read from it.
struct Plan {
  using type = CopyPlanFields;
  // Copies the whole value beside the typed fields, so members that kPlanFields ignores are still
  // there when the plan is passed on.
  static record::Read<type> read(const json::Value& v, std::string_view path = {}) {
    CALDERMOSS_TRY(plan, record::Of<kPlanFields>::read(v, path));
    plan.raw = std::make_shared<const json::Value>(v);
    return plan;
  }
  // Writes `raw` alone: a change to a typed field does not show in the output unless `raw` is
  // replaced too.
  static void write(const type& plan, json::Value& out) {
    out = plan.raw ? *plan.raw : json::Value();
  }
};

// A record of another part, kept as received; absent and null are none.
struct Kept {
  using type = std::shared_ptr<const json::Value>;
  // Null becomes an empty pointer, so users test the pointer and need not look for a JSON null
  // behind it.
  static record::Read<type> read(const json::Value& v) {
    if (v.is_null())
      return type{};
    return std::make_shared<const json::Value>(v);
  }
  static void write(const type& kept, json::Value& out) { out = kept ? *kept : json::Value(); }
};

// Drives both reading and writing, so a member added to CopyGrant takes part in either only once
// it is listed here.
constexpr auto kGrant = record::fields<CopyGrant>(
    record::Options{.array_form = false, .located = true},
    required<Text>("operationRef", &CopyGrant::operation_ref),
    required<Text>("nativeGeneration", &CopyGrant::native_generation),
    required<Text>("nonce", &CopyGrant::nonce), required<Plan>("plan", &CopyGrant::plan),
    required<record::Via<source_types::StoredSourceForm>>("source", &CopyGrant::source),
    record::absent_or<Kept>("review", &CopyGrant::review),
    record::absent_or<Kept>("inspection", &CopyGrant::inspection),
    record::or_null<Text>("reviewRef", &CopyGrant::review_ref),
    required<record::Bool>("cancelled", &CopyGrant::cancelled),
    required<record::Bool>("stopRequested", &CopyGrant::stop_requested),
    required<record::Bool>("recovery", &CopyGrant::recovery),
    required<record::Bool>("cleanupAllowed", &CopyGrant::cleanup_allowed),
    required<record::Bool>("discard", &CopyGrant::discard));

}  // namespace

bool CopyPlanFields::valid() const {
  if (!safe_text::uuid(operation_id) || !safe_text::uuid(import_ref))
    return false;
  if (source_revision < 1 || source_revision > types::kMaxRevision)
    return false;
  // A trailing slash leaves no filename, so "/work/app/" is refused just as "/" is.
  if (!project_path.is_absolute() || !project_path.has_filename() ||
      project_path.filename() == "." || project_path.filename() == "..") {
    return false;
  }
  // The working directory is derived, not chosen: project "/work/app" with operation id X must
  // come with "/work/.caldermoss-copy-X.pending". Being a sibling of the project, it is named from
  // the same parent. The comparison is lexical and does not touch the disk.
  if (operation_path !=
      project_path.parent_path() / (".caldermoss-copy-" + operation_id + ".pending")) {
    return false;
  }
  for (std::string_view p : kPhases)
    if (phase == p)
      return true;
  return false;
}

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() != 64)
    return false;
  // Plain ranges keep the locale out of it and refuse upper case, so "A" fails where "a" passes.
  for (char c : nonce)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  return true;
}

bool CopyGrant::valid() const {
  if (!plan.valid() || !source.valid())
    return false;
  if (!safe_text::uuid(native_generation))
    return false;
  // plan.valid() has already shown the plan's id to be a UUID, so equality settles the form of
  // operation_ref as well.
  if (operation_ref != plan.operation_id)
    return false;
  // Plan and source each pass their own checks, yet could describe different imports or revisions;
  // this ties them to one.
  if (plan.import_ref != source.import_ref || plan.source_revision != source.source_revision)
    return false;
  if (!valid_nonce(nonce))
    return false;
  if (review_ref && !safe_text::uuid(*review_ref))
    return false;
  // The review and inspection records are judged where they are used.
  return (!review || review->is_object()) && (!inspection || inspection->is_object());
}

json::Value sorted_members(const json::Value& object) {
  // Holds pointers into `object`, which must stay unchanged until the copy below is done. Only the
  // top level is sorted: {"b": {"z", "y"}, "a"} becomes {"a", "b": {"z", "y"}}.
  std::map<std::string, const json::Value*> byname;
  for (auto it = object.begin(); it != object.end(); ++it)
    byname.emplace(it.key(), &it.value());
  json::Value out = json::Value::object();
  json::reserve_members(out, byname.size());
  for (const auto& [name, value] : byname)
    json::append_member(out, name, *value);
  return out;
}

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

// Succeeds only on a reply that is ok, carries a result and confirms the shutdown. A request that
// is not an object is refused before anything is sent.
std::expected<void, SourceFault> CopyGrant::history(const http::NativeImportHttp& client,
                                                    const json::Value& request) const {
  if (!request.is_object())
    return std::unexpected(SourceFault(K::EvidenceIncomplete));
  json::Value merged = body();
  for (auto it = request.begin(); it != request.end(); ++it)
    merged[it.key()] = it.value();
  // Sorted after the merge, so the order of the members sent does not depend on how the caller
  // built the request.
  auto reply = client.post<http::GitReplyForm>(http::kCopyGit, sorted_members(merged));
  // Without a reply, nothing tells whether the other side has shut down, so that is the fault
  // reported.
  if (!reply)
    return std::unexpected(SourceFault(K::ShutdownUnconfirmed));
  if (const auto* result = reply->result()) {
    if (!reply->ok || !result->shutdown_confirmed)
      return std::unexpected(SourceFault(K::EvidenceIncomplete));
    return {};
  }
  // Relies on a reply without a result carrying an error. An error marked ok contradicts itself
  // and is treated as incomplete evidence, as is an error that is not valid; only a sound one has
  // its code translated.
  const types::SafeError& error = *reply->error();
  if (reply->ok || !error.valid())
    return std::unexpected(SourceFault(K::EvidenceIncomplete));
  return std::unexpected(history_fault(error.code));
}

std::expected<source_fault::InspectionControl, SourceFault> cleanup_control() {
  // A default std::stop_token has no stop state and never reports a stop, so cancelling a copy
  // does not cut its cleanup short; the times given here are what bounds it.
  return source_fault::InspectionControl::create(
      std::stop_token{}, source_fault::InspectionLimits::with_times(std::chrono::seconds(120),
                                                                    std::chrono::seconds(10)));
}

std::expected<CopyGrant, json::ReadError> CopyGrantForm::read(const json::Value& v,
                                                              std::string_view path) {
  return record::Of<kGrant>::read(v, path);
}

void CopyGrantForm::write(const CopyGrant& g, json::Value& out) {
  record::write(kGrant, g, out);
}

}  // namespace caldermoss::imports::source_copy_worker
