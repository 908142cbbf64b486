/*
 * Carries the native preview and mobile QA commands to the agent service and back. A command
 * builds its path from encoded ids, sends the request through the supervisor, reads the reply into
 * a typed record and writes that record out as JSON again. One field table per record serves both
 * directions, so reader and writer cannot drift apart. The first failure, whether of the request
 * or of the reply's shape, ends the command with an error text.
 */
#include "previews/mobile_qa/mobile_qa.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "agents/activity/records/records.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::mobile_qa {
namespace {

namespace record = json::record;
using json::ReadError;
using json::Value;
using record::Text;
using sidecar::loopback_client::encode_component;
namespace http = sidecar::supervisor_http;

// Reads an enum by its listed name. The text given here is the message for any other name, and it
// also reaches the caller of a command with a bad platform argument.
template <named_enum::NamedEnum E>
using Name = record::Name<E, "unknown variant">;

// Members in any order, others skipped.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using D = NativePreviewDevice;
constexpr auto kDevice = record::fields<D>(kForm, record::required<Text>("name", &D::name),
                                           record::required<Text>("osVersion", &D::os_version));

// An absent cleanupRequired is false; null is no boolean.
using S = NativePreviewStatus;
// State is read as free text, so a new word from the service still passes, whereas a platform
// outside the enum's names makes the status unreadable.
constexpr auto kStatus =
    record::fields<S>(kForm, record::required<Text>("projectId", &S::project_id),
                      record::required<Name<NativePreviewPlatform>>("platform", &S::platform),
                      record::required<Text>("state", &S::state),
                      record::or_null<record::Of<kDevice>>("device", &S::device),
                      record::or_null<Text>("appId", &S::app_id),
                      record::or_null<Text>("sourceCommit", &S::source_commit),
                      record::or_null<Text>("message", &S::message),
                      record::absent_or<record::Bool>("cleanupRequired", &S::cleanup_required));

using O = NativePreviewOverview;
// Builds on kStatus for its list, so a change to the status table changes both the single status
// replies and the overview.
constexpr auto kOverview = record::fields<O>(
    kForm, record::required<Text>("projectId", &O::project_id),
    record::or_null<Text>("headCommit", &O::head_commit),
    record::required<Name<NativePreviewRecipe>>("recipe", &O::recipe),
    record::required<record::List<Name<NativePreviewPlatform>>>("platforms", &O::platforms),
    record::required<record::List<record::Of<kStatus>>>("previews", &O::previews));

}  // namespace

// The path says where the value sits in a larger document, so that an error can name the place; it
// is empty when the status is the whole reply.
std::expected<NativePreviewStatus, ReadError> read_status(const Value& v, std::string path) {
  return record::Of<kStatus>::read(v, path);
}

std::expected<NativePreviewOverview, ReadError> read_overview(const Value& v) {
  return record::read(kOverview, v);
}

// Writes from the typed record, so members that the reader skipped do not appear in the result.
Value to_json(const NativePreviewStatus& status) {
  return record::write(kStatus, status);
}

Value to_json(const NativePreviewOverview& overview) {
  return record::write(kOverview, overview);
}

// Start and stop share this path and differ only in the HTTP method. Project p1 on android gives
// /projects/p1/native-previews/android. Only the id is encoded, since the platform can be nothing
// but one of the two fixed names.
std::string native_preview_path(std::string_view project_id, NativePreviewPlatform platform) {
  return "/projects/" + encode_component(project_id) + "/native-previews/" +
         std::string(named_enum::to_string(platform));
}

// Both ids come from the caller, so each is encoded on its own and the slashes between them stay
// separators.
std::string mobile_qa_screenshot_path(std::string_view run_id, std::string_view artifact_id) {
  return "/agent-activity/runs/" + encode_component(run_id) + "/mobile-qa-screenshots/" +
         encode_component(artifact_id);
}

// Lets the command binding refuse a bad platform before the handler runs, so the handlers never
// build a path from an unknown one. Only the message is kept from the read error, as commands
// report plain strings.
std::expected<PlatformArg, std::string> PlatformArg::from_json_arg(const Value& v) {
  auto platform = Name<NativePreviewPlatform>::read(v);
  if (!platform)
    return std::unexpected(platform.error().message);
  return PlatformArg{*platform};
}

// Covers all platforms of the project in one reply, so its path ends without a platform name.
Result get_native_preview(const SidecarSupervisor& supervisor, std::string project_id) {
  CALDERMOSS_TRY(overview,
                 http::get_sidecar_json<NativePreviewOverview>(
                     supervisor, "/projects/" + encode_component(project_id) + "/native-previews",
                     read_overview));
  return to_json(overview);
}

Result start_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                            PlatformArg platform) {
  // The lambda supplies the default path argument, which a plain pointer to read_status would not
  // carry.
  const auto read = [](const Value& v) { return read_status(v); };
  // The request needs no data beyond its path, so the body is an empty JSON object.
  CALDERMOSS_TRY(status, http::post_sidecar_json<NativePreviewStatus>(
                             supervisor, native_preview_path(project_id, platform.value),
                             Value::object(), read));
  return to_json(status);
}

// Sends DELETE to the path that start posts to. The reply is a full status, not an empty answer,
// so the caller learns the state after the stop, including whether cleanup is still required.
Result stop_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                           PlatformArg platform) {
  const auto read = [](const Value& v) { return read_status(v); };
  CALDERMOSS_TRY(status, http::delete_sidecar_json<NativePreviewStatus>(
                             supervisor, native_preview_path(project_id, platform.value), read));
  return to_json(status);
}

// The image uses the payload record of agent activity, so its checks and its JSON form are defined
// there and not in this namespace.
Result get_mobile_qa_screenshot(const SidecarSupervisor& supervisor, std::string run_id,
                                std::string artifact_id) {
  CALDERMOSS_TRY(image, http::get_sidecar_json<agent_activity::ActivityImagePayload>(
                            supervisor, mobile_qa_screenshot_path(run_id, artifact_id),
                            agent_activity::read_image_payload));
  return agent_activity::to_json(image);
}

}  // namespace caldermoss::mobile_qa
