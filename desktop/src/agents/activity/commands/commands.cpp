/*
 * Builds the request path of each activity command, has client::get_record fetch and read the
 * reply, then writes the record out again as JSON for the page. Ids go through encode_component
 * before they join a path. A failure at any step returns its text at once instead of a value. The
 * two image commands differ only in their path and share get_image_payload.
 */
#include "agents/activity/commands/commands.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "agents/activity/client/reading.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"

namespace caldermoss::agent_activity::commands {

namespace {

using sidecar::loopback_client::encode_component;

// "&limit=N", or nothing without a limit.
std::string limit_part(const Limit& limit) {
  // A limit of 0 is still sent, as "&limit=0"; only an unset one adds nothing. The leading "&"
  // means this part has to follow a first query parameter.
  return limit ? fmt::format("&limit={}", *limit) : std::string();
}

}  // namespace

std::expected<json::Value, std::string> get_agent_activity_session(
    const sidecar::SidecarSupervisor& supervisor, std::string session_id, Limit limit,
    Cursor before_sequence, std::optional<std::string> view) {
  // An absent view is sent as "diagnostic". Any other spelling, the empty string included, is
  // refused before a request is made, so the view can join the path unencoded.
  const std::string chosen = view.value_or("diagnostic");
  if (chosen != "diagnostic" && chosen != "curated")
    return std::unexpected(std::string(kUnsupportedViewText));
  // Session "a1" with a limit of 20 and a cursor of 57 gives
  // "/agent-activity/sessions/a1?view=diagnostic&limit=20&beforeSequence=57".
  std::string path = fmt::format("/agent-activity/sessions/{}?view={}{}",
                                 encode_component(session_id), chosen, limit_part(limit));
  if (before_sequence)
    path += fmt::format("&beforeSequence={}", *before_sequence);
  CALDERMOSS_TRY(detail, client::get_record(supervisor, path, read_session_detail));
  return to_json(detail);
}

std::expected<json::Value, std::string> get_latest_agent_activity(
    const sidecar::SidecarSupervisor& supervisor, SourceType source_type, std::string parent_id,
    Limit limit) {
  const std::string path = fmt::format("/agent-activity/latest?sourceType={}&parentId={}{}",
                                       named_enum::to_string(source_type),
                                       encode_component(parent_id), limit_part(limit));
  CALDERMOSS_TRY(
      detail, client::get_record(
                  supervisor, path,
                  [](const json::Value& value)
                      -> std::expected<std::optional<AgentActivitySessionDetail>, json::ReadError> {
                    // A null body is a successful read of "no activity", so it has to be caught
                    // before read_session_detail, which expects the record's fields.
                    if (value.is_null())
                      return std::nullopt;
                    return read_session_detail(value);
                  }));
  if (!detail)
    return json::Value(nullptr);
  return to_json(*detail);
}

std::expected<json::Value, std::string> get_latest_agent_activity_batch(
    const sidecar::SidecarSupervisor& supervisor, SourceType source_type,
    std::vector<std::string> parent_ids, Limit limit) {
  // The ids travel as one value; each comma between them is encoded with the rest.
  std::string joined;
  for (std::size_t i = 0; i < parent_ids.size(); ++i) {
    // No comma goes before the first id: "a" and "b" join as "a,b". An empty list still makes a
    // request, with nothing after "parentIds=".
    if (i > 0)
      joined.push_back(',');
    joined += parent_ids[i];
  }
  const std::string path =
      fmt::format("/agent-activity/latest-batch?sourceType={}&parentIds={}{}",
                  named_enum::to_string(source_type), encode_component(joined), limit_part(limit));
  CALDERMOSS_TRY(batch, client::get_record(supervisor, path, read_batch_result));
  return to_json(batch);
}

std::expected<json::Value, std::string> get_image_payload(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path) {
  // The raised cap is 64 << 20, or 67,108,864 bytes; the other commands keep the default.
  CALDERMOSS_TRY(image,
                 client::get_record(supervisor, path, read_image_payload, client::kImageReplyCap));
  return to_json(image);
}

std::expected<json::Value, std::string> get_task_artifact_image(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id, std::string artifact_id) {
  return get_image_payload(supervisor,
                           fmt::format("/agent-activity/runs/{}/artifact-images/{}",
                                       encode_component(run_id), encode_component(artifact_id)));
}

std::expected<json::Value, std::string> get_browser_qa_screenshot(
    const sidecar::SidecarSupervisor& supervisor, std::string run_id, std::string artifact_id) {
  return get_image_payload(supervisor,
                           fmt::format("/agent-activity/runs/{}/browser-qa-screenshots/{}",
                                       encode_component(run_id), encode_component(artifact_id)));
}

}  // namespace caldermoss::agent_activity::commands
