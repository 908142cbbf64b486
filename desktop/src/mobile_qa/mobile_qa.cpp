/*
 * Carries out the commands that show, start and stop native previews and fetch mobile QA
 * screenshots, each with one HTTP call to the sidecar. Replies are not passed through as they
 * came: a reader turns the JSON into a typed struct, and to_json writes that struct anew for the
 * caller. Preview replies thereby lose members unknown here, and one of the wrong shape becomes an
 * error. The readers build on each other, from the overview to each preview's status and on to its
 * device.
 */
#include "mobile_qa/mobile_qa.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "agent_activity/records/records.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::mobile_qa {
namespace {

using json::ObjectReader;
using json::ReadError;
using json::UnknownMembers;
using json::Value;
using sidecar::loopback_client::encode_component;
namespace http = sidecar::supervisor_http;

// Fails in two ways, both with the path given: the value is no string, or the string is no name of
// the enum.
template <named_enum::NamedEnum E>
std::expected<E, ReadError> enum_of(const Value& v, std::string_view path) {
  CALDERMOSS_TRY(text, json::as_string(v, path));
  if (auto value = named_enum::from_string<E>(text))
    return *value;
  return std::unexpected(ReadError::invalid(std::string(path), "unknown variant"));
}

template <named_enum::NamedEnum E>
std::expected<E, ReadError> enum_member(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(v, r.value(name));
  return enum_of<E>(*v, r.member_path(name));
}

template <named_enum::NamedEnum E>
Value name_of(E e) {
  return std::string(named_enum::to_string(e));
}

Value text_or_null(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

// Unknown members are ignored and finish() is not called, so a reply with extra keys can still be
// read. The status and overview readers work the same way.
std::expected<NativePreviewDevice, ReadError> read_device(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  NativePreviewDevice d;
  CALDERMOSS_TRY_ASSIGN(d.name, r.string("name"));
  CALDERMOSS_TRY_ASSIGN(d.os_version, r.string("osVersion"));
  return d;
}

// Calls read with each item and that item's own path, so an error can point at the element. The
// first bad item fails the whole list; the caller never gets a partial one.
template <class T, class F>
std::expected<std::vector<T>, ReadError> list(ObjectReader& r, std::string_view name, F&& read) {
  CALDERMOSS_TRY(items, r.array(name));
  std::vector<T> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    CALDERMOSS_TRY(item, read(items[i], items.element_path(i)));
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

std::expected<NativePreviewStatus, ReadError> read_status(const Value& v, std::string path) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore, std::move(path)));
  NativePreviewStatus s;
  CALDERMOSS_TRY_ASSIGN(s.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(s.platform, enum_member<NativePreviewPlatform>(r, "platform"));
  CALDERMOSS_TRY_ASSIGN(s.state, r.string("state"));
  // An absent device and a null one both leave s.device empty. Any other value must be readable as
  // a device, or the whole status fails.
  if (const Value* device = r.optional_value("device"); device && !device->is_null()) {
    CALDERMOSS_TRY_ASSIGN(s.device, read_device(*device, r.member_path("device")));
  }
  CALDERMOSS_TRY_ASSIGN(s.app_id, r.optional_string("appId"));
  CALDERMOSS_TRY_ASSIGN(s.source_commit, r.optional_string("sourceCommit"));
  CALDERMOSS_TRY_ASSIGN(s.message, r.optional_string("message"));
  // Absent is false; null is no boolean.
  if (r.has("cleanupRequired")) {
    CALDERMOSS_TRY_ASSIGN(s.cleanup_required, r.boolean("cleanupRequired"));
  }
  return s;
}

std::expected<NativePreviewOverview, ReadError> read_overview(const Value& v) {
  CALDERMOSS_TRY(r, ObjectReader::over(v, UnknownMembers::ignore));
  NativePreviewOverview o;
  CALDERMOSS_TRY_ASSIGN(o.project_id, r.string("projectId"));
  CALDERMOSS_TRY_ASSIGN(o.head_commit, r.optional_string("headCommit"));
  CALDERMOSS_TRY_ASSIGN(o.recipe, enum_member<NativePreviewRecipe>(r, "recipe"));
  CALDERMOSS_TRY_ASSIGN(
      o.platforms, (list<NativePreviewPlatform>(r, "platforms", [](const Value& p, std::string at) {
        return enum_of<NativePreviewPlatform>(p, at);
      })));
  // read_status fits here directly because list passes both the item and its path.
  CALDERMOSS_TRY_ASSIGN(o.previews, (list<NativePreviewStatus>(r, "previews", read_status)));
  return o;
}

// Every key is written each time, with null for a value that is not set, so the caller need not
// tell a missing key from an empty one.
Value to_json(const NativePreviewStatus& s) {
  Value out = Value::object();
  out["projectId"] = s.project_id;
  out["platform"] = name_of(s.platform);
  out["state"] = s.state;
  // The library reads a braced list of pairs that each start with a string as an object, so this
  // gives an object with two members, not an array of arrays.
  if (s.device)
    out["device"] = {{"name", s.device->name}, {"osVersion", s.device->os_version}};
  else
    out["device"] = nullptr;
  out["appId"] = text_or_null(s.app_id);
  out["sourceCommit"] = text_or_null(s.source_commit);
  out["message"] = text_or_null(s.message);
  out["cleanupRequired"] = s.cleanup_required;
  return out;
}

Value to_json(const NativePreviewOverview& o) {
  Value out = Value::object();
  out["projectId"] = o.project_id;
  out["headCommit"] = text_or_null(o.head_commit);
  out["recipe"] = name_of(o.recipe);
  // The array is made before the loop so that an empty list is written as []; without this line
  // the key would be missing. The same holds for previews below.
  out["platforms"] = Value::array();
  for (NativePreviewPlatform p : o.platforms)
    out["platforms"].push_back(name_of(p));
  out["previews"] = Value::array();
  for (const NativePreviewStatus& s : o.previews)
    out["previews"].push_back(to_json(s));
  return out;
}

// The project id is free text and is encoded as one path component. The platform comes from the
// fixed names of the enum and is added as it is.
std::string native_preview_path(std::string_view project_id, NativePreviewPlatform platform) {
  return "/projects/" + encode_component(project_id) + "/native-previews/" +
         std::string(named_enum::to_string(platform));
}

std::string mobile_qa_screenshot_path(std::string_view run_id, std::string_view artifact_id) {
  return "/agent-activity/runs/" + encode_component(run_id) + "/mobile-qa-screenshots/" +
         encode_component(artifact_id);
}

// The value is a bare argument and not a member of an object, so the path is empty and only the
// error's message is returned.
std::expected<PlatformArg, std::string> PlatformArg::from_json_arg(const Value& v) {
  auto platform = enum_of<NativePreviewPlatform>(v, {});
  if (!platform)
    return std::unexpected(platform.error().message);
  return PlatformArg{*platform};
}

Result get_native_preview(const SidecarSupervisor& supervisor, std::string project_id) {
  CALDERMOSS_TRY(overview,
                 http::get_sidecar_json<NativePreviewOverview>(
                     supervisor, "/projects/" + encode_component(project_id) + "/native-previews",
                     read_overview));
  return to_json(overview);
}

Result start_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                            PlatformArg platform) {
  // A default argument is not part of a function's type, so read_status cannot be passed on as a
  // reader that takes the value alone. The lambda gives it that form, and stop_native_preview does
  // the same.
  const auto read = [](const Value& v) { return read_status(v); };
  CALDERMOSS_TRY(status, http::post_sidecar_json<NativePreviewStatus>(
                             supervisor, native_preview_path(project_id, platform.value),
                             Value::object(), read));
  return to_json(status);
}

// Uses the same path as starting; only the HTTP method differs. The sidecar answers with a preview
// status in both cases.
Result stop_native_preview(const SidecarSupervisor& supervisor, std::string project_id,
                           PlatformArg platform) {
  const auto read = [](const Value& v) { return read_status(v); };
  CALDERMOSS_TRY(status, http::delete_sidecar_json<NativePreviewStatus>(
                             supervisor, native_preview_path(project_id, platform.value), read));
  return to_json(status);
}

// The payload type, its reader and its writer all come from agent_activity, so a screenshot has
// the same JSON form as that module's images, and a change there changes this command's answer
// too.
Result get_mobile_qa_screenshot(const SidecarSupervisor& supervisor, std::string run_id,
                                std::string artifact_id) {
  CALDERMOSS_TRY(image, http::get_sidecar_json<agent_activity::ActivityImagePayload>(
                            supervisor, mobile_qa_screenshot_path(run_id, artifact_id),
                            agent_activity::read_image_payload));
  return agent_activity::to_json(image);
}

}  // namespace caldermoss::mobile_qa
