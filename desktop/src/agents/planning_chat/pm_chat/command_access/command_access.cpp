/*
 * Turns the page's access action into a request body and posts it to the thread's command-access
 * route. The action is checked first; only "choose_folder" opens the system's picker, and its
 * answer must pass picked_folder_path before it enters the body. Failures in either step end the
 * command before anything is sent.
 */
#include "agents/planning_chat/pm_chat/command_access/command_access.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agents/planning_chat/pm_chat/commands.hpp"
#include "framework/assets.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/dialogs.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "text/ascii.hpp"
#include "text/text.hpp"

namespace caldermoss::planning_chat::pm_chat_command_access {

namespace {

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// The scheme of a URL ("file" of "file:///x"), or nothing for a plain path.
std::optional<std::string_view> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  // A colon at the very start leaves no scheme name before it, so ":x" counts as plain text.
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // The first character must be a letter; digits, "+", "-" and "." may only follow. An absolute
    // path with a colon, such as "/a:b", stops at its "/" and stays a plain path.
    if (!letter && !(i > 0 && other))
      return std::nullopt;
  }
  return text.substr(0, colon);
}

std::expected<std::string, std::string> file_url_path(std::string_view url) {
  std::string_view rest = url.substr(url.find(':') + 1);
  // The cut comes before decoding, so an escaped "%3F" or "%23" in a folder name survives as part
  // of the path.
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos)
    rest = rest.substr(0, end);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !text::ascii_iequals(host, "localhost"))
      return fail(kNotLocalFolderText);
    // A URL that ends after its host has no path left and is refused by the next check.
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (rest.empty() || rest.front() != '/')
    return fail(kNotLocalFolderText);
  return platform::percent_decode_bytes(rest);
}

namespace record = json::record;

// An action's members besides its tag; no other member is allowed.
constexpr record::Options kAction{.array_form = false, .tag = "action"};

// The table below serves both ways: it checks the incoming action strictly and then writes the
// same member into the body.
struct RemoveFolder {
  std::string folder_id;
};
constexpr auto kRemoveFolder = record::fields<RemoveFolder>(
    kAction, record::required<record::Text>("folderId", &RemoveFolder::folder_id));

}  // namespace

std::expected<std::string, std::string> picked_folder_path(std::string_view answer) {
  std::string path;
  if (auto scheme = scheme_of(answer)) {
    if (!text::ascii_iequals(*scheme, "file"))
      return fail(kNotLocalFolderText);
    CALDERMOSS_TRY_ASSIGN(path, file_url_path(answer));
  } else {
    if (answer.empty() || answer.front() != '/')
      return fail(kNotLocalFolderText);
    path = std::string(answer);
  }
  // Checked after decoding, because an escape such as "%FF" can yield bytes that are not UTF-8,
  // and the path is about to be placed in a JSON string.
  if (!text::is_valid_utf8(path))
    return fail(kUnreadableFolderNameText);
  return path;
}

std::expected<json::Value, std::string> command_access_request(const json::Value& action,
                                                               platform::Dialogs& dialogs) {
  if (!action.is_object())
    return fail(kInvalidActionText);
  auto member = action.find("action");
  if (member == action.end() || !member->is_string())
    return fail(kInvalidActionText);
  // A reference into the caller's action, which outlives every use of the tag here.
  const auto& tag = member->get_ref<const std::string&>();
  json::Value body = json::Value::object();
  if (tag == "remove_folder") {
    auto remove = record::read(kRemoveFolder, action);
    if (!remove)
      return fail(kInvalidActionText);
    body["action"] = tag;
    record::append(kRemoveFolder, *remove, body);
    return body;
  }
  // With the size check, an action such as "choose_folder" that brings its own "folderPath" is
  // refused before the picker is shown.
  const bool known = tag == "get" || tag == "limited" || tag == "full" || tag == "choose_folder";
  // These carry nothing but their tag.
  if (!known || action.size() != 1)
    return fail(kInvalidActionText);
  if (tag != "choose_folder") {
    body["action"] = tag;
    return body;
  }
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::pick_folder;
  const platform::DialogAnswer answer = dialogs.show(std::move(request));
  // An answer without paths is treated like a cancelled one; this also keeps front() below from
  // being called on an empty list.
  if (answer.cancelled || answer.paths.empty()) {
    body["action"] = "get";
    return body;
  }
  // Only the first path is used, even if the answer holds several.
  CALDERMOSS_TRY(path, picked_folder_path(answer.paths.front().native()));
  body["action"] = "choose_folder";
  body["folderPath"] = std::move(path);
  return body;
}

std::expected<json::Value, std::string> manage_pm_chat_command_access(
    platform::Dialogs& dialogs, const sidecar::SidecarSupervisor& supervisor, std::string thread_id,
    json::Value action) {
  // The picker is answered before the connection is looked up: a choice made while the agent
  // service is away is reported as that failure and kept nowhere.
  CALDERMOSS_TRY(body, command_access_request(action, dialogs));
  const std::string path = std::string(pm_chat::kThreadsPath) + "/" +
                           sidecar::loopback_client::encode_component(thread_id) +
                           "/command-access";
  return sidecar::supervisor_http::post_sidecar_json(supervisor, path, body);
}

namespace {
// Only the last two parameters have page names; the dialogs and the supervisor are not listed.
constexpr std::array kBindings{
    command_binding::bind<&manage_pm_chat_command_access>("manage_pm_chat_command_access",
                                                          {"threadId", "action"}),
};
}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::planning_chat::pm_chat_command_access
