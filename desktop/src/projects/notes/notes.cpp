/*
 * Runs the note commands against the agent service. A command builds its path from checked ids,
 * fills a JSON body where one is needed, and lets exchange send the request and put the reply
 * through a reader from types.cpp. CALDERMOSS_TRY returns the first failure at once, so a bad id
 * ends the command before any request. Opening a link takes one more step: the service's answer is
 * checked again here before the opener gets it.
 */
#include "projects/notes/notes.hpp"

#include "framework/invoke.hpp"
#include "projects/requests/requests.hpp"
#include "result/try.hpp"

namespace caldermoss::projects::notes {
namespace {

using requests::exchange;
using requests::Method;

// A '/' or '?' would change which resource the path names. "." and ".." consist of allowed
// characters but are path steps, so they are refused by name, while "a..b" passes. The length
// counts bytes: 200 passes, 201 fails.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 200 || id == "." || id == "..")
    return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_';
    if (!ok)
      return false;
  }
  return true;
}

// Shared by the four commands whose reply is the note itself.
const auto kNote = requests::written(read_note);

}  // namespace

std::expected<OptionalDecision, std::string> OptionalDecision::from_call(
    const command_binding::Call& call, std::string_view name) {
  CALDERMOSS_TRY(value, platform::optional_arg_json(call.invoke(), name));
  // A missing decision is no error: it gives an empty value, which add_user_project_note sends as
  // null.
  if (!value)
    return OptionalDecision{};
  auto decision = ProjectNoteDecisionInput::from_json_arg(*value);
  // from_json_arg knows only what is wrong with the value, so the command and argument names are
  // added here.
  if (!decision)
    return std::unexpected(platform::invalid_args_text(call.command(), name, decision.error()));
  return OptionalDecision{std::move(*decision)};
}

std::expected<std::string, std::string> notes_path(std::string_view project_id) {
  if (!valid_id(project_id))
    return std::unexpected(std::string(kInvalidIdText));
  return "/projects/" + std::string(project_id) + "/notes";
}

std::expected<std::string, std::string> note_path(std::string_view project_id,
                                                  std::string_view note_id,
                                                  std::optional<std::string_view> last) {
  // Both ids fail with the same text. `last` is not checked, so it must stay a fixed word as in
  // the callers below: "p1", "n7" and "pinned" give "/projects/p1/notes/n7/pinned".
  if (!valid_id(note_id))
    return std::unexpected(std::string(kInvalidIdText));
  CALDERMOSS_TRY(path, notes_path(project_id));
  path += "/" + std::string(note_id);
  if (last)
    path += "/" + std::string(*last);
  return path;
}

Result list_project_notes(const SidecarSupervisor& s, std::string project_id) {
  CALDERMOSS_TRY(path, notes_path(project_id));
  return exchange<json::Value>(s, Method::get, path, nullptr, requests::written(read_note_list));
}

Result add_user_project_note(const SidecarSupervisor& s, std::string project_id,
                             std::string content, OptionalDecision decision) {
  CALDERMOSS_TRY(path, notes_path(project_id));
  json::Value body = json::Value::object();
  body["content"] = std::move(content);
  // Sent even when empty, as null. In an update, by contrast, leaving the decision out has a
  // meaning of its own.
  body["decision"] = decision.value ? to_json(*decision.value) : json::Value(nullptr);
  return exchange<json::Value>(s, Method::post, path, &body, kNote);
}

Result update_project_note(const SidecarSupervisor& s, std::string project_id, std::string note_id,
                           ProjectNoteUpdate update) {
  CALDERMOSS_TRY(path, note_path(project_id, note_id));
  const json::Value body = to_json(update);
  return exchange<json::Value>(s, Method::patch, path, &body, kNote);
}

Result delete_project_note(const SidecarSupervisor& s, std::string project_id, std::string note_id,
                           std::uint32_t expected_revision) {
  CALDERMOSS_TRY(path, note_path(project_id, note_id));
  json::Value body = json::Value::object();
  // Passed on as the caller gave it; no comparison with the note's revision happens on this side.
  body["expectedRevision"] = expected_revision;
  return exchange<json::Value>(s, Method::delete_, path, &body,
                               requests::written(read_delete_result));
}

Result set_project_note_pinned(const SidecarSupervisor& s, std::string project_id,
                               std::string note_id, bool pinned) {
  CALDERMOSS_TRY(path, note_path(project_id, note_id, "pinned"));
  json::Value body = json::Value::object();
  // The body names the wanted state and not a toggle, so sending it twice asks for the same
  // result.
  body["value"] = pinned;
  return exchange<json::Value>(s, Method::put, path, &body, kNote);
}

Result set_project_note_archived(const SidecarSupervisor& s, std::string project_id,
                                 std::string note_id, bool archived) {
  CALDERMOSS_TRY(path, note_path(project_id, note_id, "archived"));
  json::Value body = json::Value::object();
  body["value"] = archived;
  return exchange<json::Value>(s, Method::put, path, &body, kNote);
}

Result list_project_note_revisions(const SidecarSupervisor& s, std::string project_id,
                                   std::string note_id) {
  CALDERMOSS_TRY(path, note_path(project_id, note_id, "revisions"));
  return exchange<json::Value>(s, Method::get, path, nullptr,
                               requests::written(read_revision_list));
}

Result open_project_note_link(const SidecarSupervisor& s, platform::Opener& opener,
                              std::string project_id, std::string note_id, std::string url) {
  // Decided before anything else, so an oversized link never reaches the agent service.
  if (url.size() > kLongestLink)
    return std::unexpected(std::string(kRefusedLinkText));
  CALDERMOSS_TRY(path, note_path(project_id, note_id, "external-link"));
  json::Value body = json::Value::object();
  body["url"] = std::move(url);
  // The service gets the caller's link and answers with the one to open. Only that answer is used
  // from here on; `url` has already been moved from.
  CALDERMOSS_TRY(returned,
                 exchange<std::string>(s, Method::post, path, &body, [](const json::Value& v) {
                   return read_link_result(v, {});
                 }));
  // The answer is checked too, since it is about to leave for another program. The check may
  // rewrite it, so the opener must get `link` and not `returned`.
  CALDERMOSS_TRY(link, safe_external_link(returned));
  if (!opener.open_url(link))
    return std::unexpected(std::string(kOpenerFailedText));
  return json::Value(nullptr);
}

}  // namespace caldermoss::projects::notes
