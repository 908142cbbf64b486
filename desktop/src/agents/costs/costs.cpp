/*
 * Serves two page commands, a cost report and its CSV export, both starting from the same query.
 * The query is validated first, then sent with its members in a fixed order, and failures come
 * back as fixed texts or, for a missing project or task, as the code itself. The export asks for a
 * file name before it fetches anything, then checks the CSV and hands it to `save_csv`. The
 * binding table at the end exposes both commands by name.
 */
#include "agents/costs/costs.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "json/record.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/dialogs.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::costs {
namespace {

namespace http = sidecar::supervisor_http;

// The export reply: the records as CSV text, and nothing else.
struct Export {
  std::string csv;
};
constexpr auto kExport =
    json::record::fields<Export>(json::record::Options{.array_form = false},
                                 json::record::required<json::record::Text>("csv", &Export::csv));

// Null is accepted for these names only: `from` may be null, while `to` must hold text if it is
// present.
constexpr std::array<std::string_view, 5> kNullableTexts{"projectId", "taskId", "agentId", "model",
                                                         "from"};
constexpr std::array<std::string_view, 9> kTexts{"to",     "kind",   "sort",    "order",   "metric",
                                                 "status", "charge", "groupBy", "provider"};
constexpr std::array<std::string_view, 2> kCounts{"limit", "offset"};

bool listed(auto& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// Accepts 1 to 720 bytes, not characters: 240 characters of three bytes each just fit, and one
// more is refused.
bool text_value(const json::Value& v) {
  if (!v.is_string())
    return false;
  const auto& text = v.get_ref<const std::string&>();
  return !text.empty() && text.size() <= 720;
}

// Only the code chooses the text; the agent service's own message is never shown here.
std::string cost_error(const http::SidecarResponseError& error) {
  // `code` is optional, and an empty one equals none of these strings, so an error without a code
  // ends at the general text.
  if (error.code == "cost_export_large")
    return std::string(kTooLargeText);
  if (error.code == "invalid_cost_filters")
    return std::string(kFiltersText);
  // These two codes are returned as they are instead of a sentence, so the caller must expect a
  // code among the error texts.
  if (error.code == "cost_project_missing" || error.code == "cost_task_missing")
    return *error.code;
  return std::string(kRecordsUnreadableText);
}

std::expected<json::Value, std::string> cost_request(const sidecar::SidecarSupervisor& s,
                                                     std::string_view route,
                                                     const CostQuery& query) {
  auto reply = http::post_sidecar_json_detailed(s, route, query.body());
  if (!reply)
    return std::unexpected(cost_error(reply.error()));
  return std::move(*reply);
}

// A CSV of the largest size the export accepts still fits, however its bytes are escaped.
constexpr std::size_t kExportReplyCap = 6 * kMaxCsvBytes + 4096;

// `{"csv": "..."}` and nothing else: no other member, and `csv` only once.
std::expected<std::string, std::string> export_csv(const sidecar::SidecarSupervisor& s,
                                                   const CostQuery& query) {
  const json::Value body = query.body();
  http::Limit limit;
  limit.max_reply_bytes = kExportReplyCap;
  auto reply = http::exchange(s, http::Method::post, "/costs/export", &body, limit);
  if (!reply)
    return std::unexpected(std::string(kRecordsUnreadableText));
  auto checked = sidecar::loopback_client::ensure_success_response_detailed(std::move(*reply));
  if (!checked)
    return std::unexpected(cost_error(checked.error()));
  // A body that did not arrive whole is refused before parsing.
  if (!checked->body_complete)
    return std::unexpected(std::string(kRecordsUnreadableText));
  json::ReadOptions options;
  // The parser gets the same cap as the transfer, so a reply that was let in is not turned away
  // here for its size.
  options.max_bytes = kExportReplyCap;
  auto value = json::parse(checked->body, options);
  auto csv = value ? json::record::read(kExport, *value) : std::unexpected(value.error());
  if (!csv)
    return std::unexpected(std::string(kRecordsUnreadableText));
  return std::move(csv->csv);
}

}  // namespace

// Checks only that the argument is an object. Its members are judged later by `validate`, which
// both commands call before using the query.
std::expected<CostQuery, std::string> CostQuery::from_json_arg(const json::Value& v) {
  if (!v.is_object())
    return std::unexpected(std::string("expected an object"));
  return CostQuery{v};
}

// Every member present must pass, but none is required, so an empty object is valid. A `limit` of
// 0 passes, while -1 and 1.5 fail.
std::expected<void, std::string> CostQuery::validate() const {
  for (const auto& [name, value] : members.items()) {
    bool ok = false;
    if (listed(kNullableTexts, name))
      ok = value.is_null() || text_value(value);
    else if (listed(kTexts, name))
      ok = text_value(value);
    else if (listed(kCounts, name))
      ok = value.is_number_unsigned() ||
           (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    // A name found in none of the lists leaves `ok` false, so a new filter must be added to a list
    // before the page can send it.
    if (!ok)
      return std::unexpected(std::string(kFiltersText));
  }
  return {};
}

json::Value CostQuery::body() const {
  // std::map orders names by their bytes.
  std::map<std::string, const json::Value*> sorted;
  // The map holds pointers into `members`, so each value is copied once, when it is appended
  // below. A query with `to`, `limit` and `from` goes out as `from`, `limit`, `to`.
  for (const auto& [name, value] : members.items())
    sorted.emplace(name, &value);
  json::Value out = json::Value::object();
  json::reserve_members(out, sorted.size());
  for (const auto& [name, value] : sorted)
    json::append_member(out, name, *value);
  return out;
}

// Looks at size, start, end and zero bytes, not at the rows. Exactly 16777216 bytes still pass,
// and a last line ending in a bare "\n" is refused.
std::expected<void, std::string> validate_csv(std::string_view csv) {
  if (csv.size() > kMaxCsvBytes)
    return std::unexpected(std::string(kTooLargeText));
  if (!csv.starts_with("Project,") || !csv.ends_with("\r\n") ||
      csv.find('\0') != std::string_view::npos)
    return std::unexpected(std::string(kCsvUnreadableText));
  return {};
}

std::expected<json::Value, std::string> get_cost_report(const sidecar::SidecarSupervisor& s,
                                                        CostQuery query) {
  CALDERMOSS_CHECK(query.validate());
  return cost_request(s, "/costs/report", query);
}

std::expected<bool, std::string> export_cost_report(const sidecar::SidecarSupervisor& s,
                                                    platform::Dialogs& dialogs, platform::App app,
                                                    CostQuery query) {
  // Bad filters are reported before a dialog opens, so the user is not asked for a file name in
  // vain.
  CALDERMOSS_CHECK(query.validate());
  auto main = app.get_webview_window("main");
  if (!main)
    return std::unexpected(std::string(kNoMainWindowText));
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::save_file;
  request.window = main->label();
  request.title = "Save Costs as CSV";
  request.default_path = std::filesystem::path("Forvale Costs.csv");
  request.filters.push_back(platform::DialogFilter{"CSV", {"csv"}});
  const platform::DialogAnswer answer = dialogs.show(std::move(request));
  // Cancelling is a normal outcome, not an error, and it costs no request because the export is
  // fetched further down.
  if (answer.cancelled)
    return false;
  if (answer.paths.size() != 1)
    return std::unexpected(std::string(kChooseFilenameText));
  const std::filesystem::path path = answer.paths.front();
  CALDERMOSS_TRY(csv, export_csv(s, query));
  // The text is checked before `save_csv` runs, so a malformed export never creates a file.
  CALDERMOSS_CHECK(validate_csv(csv));
  CALDERMOSS_CHECK(save_csv(path, csv));
  return true;
}

namespace {
using command_binding::bind;
constexpr std::array kBindings{
    bind<&get_cost_report>("get_cost_report", {"query"}),
    bind<&export_cost_report>("export_cost_report", {"query"}),
};
}  // namespace

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::costs
