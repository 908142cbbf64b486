// The design-reference view of a project HTML file: its records, their reading and writing, and
// the fetch.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "html_previews/resource_source/resource_source.hpp"
#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::html_previews::resource_source {
namespace {

using json::ObjectReader;
using json::ReadError;

// Short form for the result of the readers below: the value, or the error of the first member that
// failed.
template <class T>
using Read = std::expected<T, ReadError>;

// Keeps an absent text visible as null, so the member is still present in the written object.
json::Value nullable(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// Starts from an explicit array, since a default JSON value is null: an empty list must come out
// as [] and not as null.
json::Value strings(const std::vector<std::string>& values) {
  json::Value out = json::Value::array();
  for (const auto& v : values)
    out.push_back(v);
  return out;
}

// Gives the shared list reader the same call shape as the member readers, so read_view can treat
// text lists like its other members.
Read<std::vector<std::string>> string_list(ObjectReader& r, std::string_view name) {
  return project_tasks::record_forms::strings_member(r, name);
}

// The elements of a list of records, each read by `read`.
template <class T, class F>
Read<std::vector<T>> record_list(ObjectReader& r, std::string_view name, F read) {
  // T cannot be deduced from the arguments, so callers name it. The lambda opens an object reader
  // over each element and passes on the element's path, which lets an error point at the element
  // inside the list and not just at the list.
  return project_tasks::record_forms::list_member<T>(
      r, name, [&](const json::Value& value, std::string_view path) -> Read<T> {
        CALDERMOSS_TRY(element,
                       ObjectReader::over(value, json::UnknownMembers::ignore, std::string(path)));
        return read(element);
      });
}

// Id and label are required; only the description may be absent.
Read<ReferenceScreen> read_screen(ObjectReader& r) {
  ReferenceScreen s;
  CALDERMOSS_TRY_ASSIGN(s.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(s.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(s.description, r.optional_string("description"));
  return s;
}

// The screen id is optional and is not compared with the ids in the screens list, so a scenario
// that names an unlisted screen still reads.
Read<ReferenceScenario> read_scenario(ObjectReader& r) {
  ReferenceScenario s;
  CALDERMOSS_TRY_ASSIGN(s.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(s.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(s.screen_id, r.optional_string("screenId"));
  CALDERMOSS_TRY_ASSIGN(s.description, r.optional_string("description"));
  return s;
}

// Width is required while height may be absent. Both must fit 32 unsigned bits, so a width of -1
// fails the read.
Read<ReferenceViewport> read_viewport(ObjectReader& r) {
  ReferenceViewport v;
  CALDERMOSS_TRY_ASSIGN(v.id, r.string("id"));
  CALDERMOSS_TRY_ASSIGN(v.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(v.width, r.integer<std::uint32_t>("width"));
  CALDERMOSS_TRY_ASSIGN(v.height, r.optional_integer<std::uint32_t>("height"));
  return v;
}

// The state is kept as text without a check of its value, and the decision time is optional
// whatever the state says.
Read<ReferenceApproval> read_approval(ObjectReader& r) {
  ReferenceApproval a;
  CALDERMOSS_TRY_ASSIGN(a.state, r.string("state"));
  CALDERMOSS_TRY_ASSIGN(a.decided_at, r.optional_string("decidedAt"));
  return a;
}

// Describes the newest revision by its own resource id, which may differ from that of the view
// holding it; nothing here compares them.
Read<LatestRevision> read_latest(ObjectReader& r) {
  LatestRevision l;
  CALDERMOSS_TRY_ASSIGN(l.resource_id, r.string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(l.revision_label, r.string("revisionLabel"));
  CALDERMOSS_TRY_ASSIGN(l.revision_number, r.integer<std::uint32_t>("revisionNumber"));
  return l;
}

// Reads members in a fixed order and stops at the first failure, so the reported error is that of
// the earliest bad member in this order, not in the body's order. No partly filled view gets out.
Read<DesignReferenceView> read_view(ObjectReader& r) {
  DesignReferenceView v;
  CALDERMOSS_TRY_ASSIGN(v.resource_id, r.string("resourceId"));
  CALDERMOSS_TRY_ASSIGN(v.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(v.sha256, r.string("sha256"));
  // Read as 64 bits, unlike the 32-bit revision number and viewport sizes.
  CALDERMOSS_TRY_ASSIGN(v.byte_size, r.u64("byteSize"));
  CALDERMOSS_TRY_ASSIGN(v.reference_key, r.string("referenceKey"));
  CALDERMOSS_TRY_ASSIGN(v.title, r.string("title"));
  CALDERMOSS_TRY_ASSIGN(v.revision_label, r.string("revisionLabel"));
  CALDERMOSS_TRY_ASSIGN(v.revision_number, r.integer<std::uint32_t>("revisionNumber"));
  CALDERMOSS_TRY_ASSIGN(v.summary, r.optional_string("summary"));
  CALDERMOSS_TRY_ASSIGN(v.origin_task_id, r.optional_string("originTaskId"));
  CALDERMOSS_TRY_ASSIGN(v.origin_thread_id, r.optional_string("originThreadId"));
  CALDERMOSS_TRY_ASSIGN(v.registered_at, r.string("registeredAt"));
  // The three record lists share record_list and differ only in the element reader they pass. One
  // bad element fails the whole view; none are skipped.
  CALDERMOSS_TRY_ASSIGN(v.screens, record_list<ReferenceScreen>(r, "screens", read_screen));
  CALDERMOSS_TRY_ASSIGN(v.scenarios, record_list<ReferenceScenario>(r, "scenarios", read_scenario));
  CALDERMOSS_TRY_ASSIGN(v.viewports, record_list<ReferenceViewport>(r, "viewports", read_viewport));
  CALDERMOSS_TRY_ASSIGN(v.simulated_behavior, string_list(r, "simulatedBehavior"));
  CALDERMOSS_TRY_ASSIGN(v.fixed_decisions, string_list(r, "fixedDecisions"));
  CALDERMOSS_TRY_ASSIGN(v.flexible_decisions, string_list(r, "flexibleDecisions"));
  CALDERMOSS_TRY_ASSIGN(v.required_states, string_list(r, "requiredStates"));
  CALDERMOSS_TRY_ASSIGN(v.target_stack, r.optional_string("targetStack"));
  CALDERMOSS_TRY_ASSIGN(v.availability, r.string("availability"));
  {
    // The nested reader lives only in this block. The approval object itself is required, though
    // its decision time is not.
    CALDERMOSS_TRY(approval, r.object("approval"));
    CALDERMOSS_TRY_ASSIGN(v.approval, read_approval(approval));
  }
  {
    CALDERMOSS_TRY(latest, r.object("latestRevision"));
    CALDERMOSS_TRY_ASSIGN(v.latest_revision, read_latest(latest));
  }
  return v;
}

}  // namespace

// Turns a reply body into a view by shape alone. Whether the view belongs to the requested project
// and resource is left to design_reference.
std::expected<DesignReferenceView, json::ReadError> read_design_reference(std::string_view body) {
  json::ReadOptions options;
  // Lifts the reader's own size limit, so a long body is not refused for its length at this step.
  options.max_bytes = std::numeric_limits<std::size_t>::max();
  options.unknown_members = json::UnknownMembers::ignore;
  return json::read_record<DesignReferenceView>(body, options, read_view);
}

// Writes the same member names that read_view reads. Absent optional values become null, with the
// one exception noted below, so a front end can expect the other keys to be present.
json::Value to_json(const DesignReferenceView& v) {
  json::Value out = json::Value::object();
  out["resourceId"] = v.resource_id;
  out["projectId"] = v.project_id;
  out["sha256"] = v.sha256;
  out["byteSize"] = v.byte_size;
  out["referenceKey"] = v.reference_key;
  out["title"] = v.title;
  out["revisionLabel"] = v.revision_label;
  out["revisionNumber"] = v.revision_number;
  out["summary"] = nullable(v.summary);
  out["originTaskId"] = nullable(v.origin_task_id);
  // Unlike the other optional texts, a missing thread is left out.
  if (v.origin_thread_id)
    out["originThreadId"] = *v.origin_thread_id;
  out["registeredAt"] = v.registered_at;
  // Each list is built as an explicit array, so a view without screens writes [] and the member
  // never turns into null.
  json::Value screens = json::Value::array();
  for (const auto& s : v.screens) {
    json::Value e = json::Value::object();
    e["id"] = s.id;
    e["label"] = s.label;
    e["description"] = nullable(s.description);
    screens.push_back(std::move(e));
  }
  out["screens"] = std::move(screens);
  json::Value scenarios = json::Value::array();
  for (const auto& s : v.scenarios) {
    json::Value e = json::Value::object();
    e["id"] = s.id;
    e["label"] = s.label;
    e["screenId"] = nullable(s.screen_id);
    e["description"] = nullable(s.description);
    scenarios.push_back(std::move(e));
  }
  out["scenarios"] = std::move(scenarios);
  json::Value viewports = json::Value::array();
  for (const auto& p : v.viewports) {
    json::Value e = json::Value::object();
    e["id"] = p.id;
    e["label"] = p.label;
    e["width"] = p.width;
    // Height is a number, so the text helper nullable does not fit and the null case is spelled
    // out.
    e["height"] = p.height ? json::Value(*p.height) : json::Value(nullptr);
    viewports.push_back(std::move(e));
  }
  out["viewports"] = std::move(viewports);
  out["simulatedBehavior"] = strings(v.simulated_behavior);
  out["fixedDecisions"] = strings(v.fixed_decisions);
  out["flexibleDecisions"] = strings(v.flexible_decisions);
  out["requiredStates"] = strings(v.required_states);
  out["targetStack"] = nullable(v.target_stack);
  out["availability"] = v.availability;
  json::Value approval = json::Value::object();
  approval["state"] = v.approval.state;
  approval["decidedAt"] = nullable(v.approval.decided_at);
  out["approval"] = std::move(approval);
  json::Value latest = json::Value::object();
  latest["resourceId"] = v.latest_revision.resource_id;
  latest["revisionLabel"] = v.latest_revision.revision_label;
  latest["revisionNumber"] = v.latest_revision.revision_number;
  out["latestRevision"] = std::move(latest);
  return out;
}

// Has three outcomes: a view, an empty optional when the file exists but has no design reference,
// and an error text. A reply for another project gets the same text as a missing resource: asked
// for project "a" and answered with "b", the caller sees kGoneText and learns nothing about "b".
std::expected<std::optional<DesignReferenceView>, std::string> design_reference(
    const sidecar::SidecarSupervisor& supervisor, std::string_view project_id,
    std::string_view resource_id) {
  const std::string path = fmt::format("/resources/files/{}/design-reference", resource_id);
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply) {
    // The error code decides, not the message. Only design_reference_not_found counts as a normal
    // answer; a code not named here falls through to the general unavailable text.
    const auto& code = reply.error().code;
    if (code == "design_reference_not_found")
      return std::optional<DesignReferenceView>{};
    if (code == "resource_not_found")
      return std::unexpected(std::string(kGoneText));
    return std::unexpected(std::string(kUnavailableText));
  }
  // Tested before parsing, so a body that was cut short is refused even if the part that arrived
  // happens to parse.
  if (!reply->body_complete)
    return std::unexpected(std::string(kReferenceDetailsText));
  // The read error's path and message are dropped; the caller gets one fixed text for both a
  // partial and a malformed body.
  auto view = read_design_reference(reply->body);
  if (!view)
    return std::unexpected(std::string(kReferenceDetailsText));
  // The project is not part of the request, so the answer has to prove it.
  if (view->project_id != project_id || view->resource_id != resource_id)
    return std::unexpected(std::string(kGoneText));
  return std::optional<DesignReferenceView>(std::move(*view));
}

}  // namespace caldermoss::html_previews::resource_source
