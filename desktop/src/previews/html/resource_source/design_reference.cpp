// The design-reference view of a project HTML file: its records, their reading and writing, and
// the fetch.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "previews/html/resource_source/resource_source.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::html_previews::resource_source {
namespace {

namespace record = json::record;
using record::List;
using record::Of;
using record::or_null;
using record::required;
using record::Text;
using record::Texts;
using Number = record::Int<std::uint32_t>;

// Objects only; members a record does not name are skipped.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// Each of these tables ties JSON member names to struct fields and serves both reading and
// writing, so a renamed member changes both directions at once. A required member fills a plain
// field, an or_null member a std::optional one.
constexpr auto kScreen =
    record::fields<ReferenceScreen>(kForm, required<Text>("id", &ReferenceScreen::id),
                                    required<Text>("label", &ReferenceScreen::label),
                                    or_null<Text>("description", &ReferenceScreen::description));

constexpr auto kScenario = record::fields<ReferenceScenario>(
    kForm, required<Text>("id", &ReferenceScenario::id),
    required<Text>("label", &ReferenceScenario::label),
    or_null<Text>("screenId", &ReferenceScenario::screen_id),
    or_null<Text>("description", &ReferenceScenario::description));

// The width has to be present while the height may be null, so a viewport can be described by its
// width alone.
constexpr auto kViewport =
    record::fields<ReferenceViewport>(kForm, required<Text>("id", &ReferenceViewport::id),
                                      required<Text>("label", &ReferenceViewport::label),
                                      required<Number>("width", &ReferenceViewport::width),
                                      or_null<Number>("height", &ReferenceViewport::height));

// The state is kept as plain text and not mapped to a fixed set, so a reader of the field has to
// expect words it does not know.
constexpr auto kApproval =
    record::fields<ReferenceApproval>(kForm, required<Text>("state", &ReferenceApproval::state),
                                      or_null<Text>("decidedAt", &ReferenceApproval::decided_at));

// This resourceId belongs to the latest revision and may differ from the view's own;
// design_reference compares the view's alone with the requested file.
constexpr auto kLatest = record::fields<LatestRevision>(
    kForm, required<Text>("resourceId", &LatestRevision::resource_id),
    required<Text>("revisionLabel", &LatestRevision::revision_label),
    required<Number>("revisionNumber", &LatestRevision::revision_number));

using View = DesignReferenceView;
// The tables for nested objects must stand above this one, which takes them as template arguments.
// A field added to the struct needs an entry here too; without it the member is skipped on reading
// and absent on writing.
constexpr auto kView = record::fields<View>(
    kForm, required<Text>("resourceId", &View::resource_id),
    required<Text>("projectId", &View::project_id), required<Text>("sha256", &View::sha256),
    required<record::U64>("byteSize", &View::byte_size),
    required<Text>("referenceKey", &View::reference_key), required<Text>("title", &View::title),
    required<Text>("revisionLabel", &View::revision_label),
    required<Number>("revisionNumber", &View::revision_number),
    or_null<Text>("summary", &View::summary), or_null<Text>("originTaskId", &View::origin_task_id),
    // Unlike the other optional texts, a missing thread is left out.
    record::optional<Text>("originThreadId", &View::origin_thread_id),
    required<Text>("registeredAt", &View::registered_at),
    required<List<Of<kScreen>>>("screens", &View::screens),
    required<List<Of<kScenario>>>("scenarios", &View::scenarios),
    required<List<Of<kViewport>>>("viewports", &View::viewports),
    required<Texts>("simulatedBehavior", &View::simulated_behavior),
    required<Texts>("fixedDecisions", &View::fixed_decisions),
    required<Texts>("flexibleDecisions", &View::flexible_decisions),
    required<Texts>("requiredStates", &View::required_states),
    or_null<Text>("targetStack", &View::target_stack),
    required<Text>("availability", &View::availability),
    required<Of<kApproval>>("approval", &View::approval),
    required<Of<kLatest>>("latestRevision", &View::latest_revision));

}  // namespace

// Reading takes two steps, text to JSON value and then value to struct, and a failure of either
// comes back as a ReadError.
std::expected<DesignReferenceView, json::ReadError> read_design_reference(std::string_view body) {
  json::ReadOptions options;
  // The text is already whole in memory at this point, so the parser's own size limit is lifted.
  options.max_bytes = std::numeric_limits<std::size_t>::max();
  // Set here as well as in kForm, so that a member added by the service fails neither the parse
  // nor the read of the record.
  options.unknown_members = json::UnknownMembers::ignore;
  CALDERMOSS_TRY(value, json::parse(body, options));
  return record::read(kView, value);
}

json::Value to_json(const DesignReferenceView& view) {
  return record::write(kView, view);
}

// A caller has to test two levels: the outer result tells failure from success, and an empty
// optional inside a success means the file has no design reference.
std::expected<std::optional<DesignReferenceView>, std::string> design_reference(
    const sidecar::SidecarSupervisor& supervisor, std::string_view project_id,
    std::string_view resource_id) {
  // The identifier goes in without encoding, which relies on the caller having applied
  // valid_resource_identifier.
  const std::string path = fmt::format("/resources/files/{}/design-reference", resource_id);
  auto reply = sidecar::supervisor_http::get_sidecar_response(supervisor, path);
  if (!reply) {
    const auto& code = reply.error().code;
    // This error code is an ordinary answer, so it becomes a success without a view. An error with
    // another code, or with none, falls through to the texts below.
    if (code == "design_reference_not_found")
      return std::optional<DesignReferenceView>{};
    if (code == "resource_not_found")
      return std::unexpected(std::string(kGoneText));
    return std::unexpected(std::string(kUnavailableText));
  }
  // A body that broke off is refused before parsing, so a partial description is not read at all.
  if (!reply->body_complete)
    return std::unexpected(std::string(kReferenceDetailsText));
  auto view = read_design_reference(reply->body);
  // The position and reason in the ReadError are dropped here; the caller gets the fixed text.
  if (!view)
    return std::unexpected(std::string(kReferenceDetailsText));
  // The project is not part of the request, so the answer has to prove it.
  if (view->project_id != project_id || view->resource_id != resource_id)
    return std::unexpected(std::string(kGoneText));
  // Reached only when both identifiers match: asking for project "p1" and receiving a view of "p2"
  // ends in the gone text above.
  return std::optional<DesignReferenceView>(std::move(*view));
}

}  // namespace caldermoss::html_previews::resource_source
