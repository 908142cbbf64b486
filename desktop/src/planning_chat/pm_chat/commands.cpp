/*
 * Sends planning-chat requests to the sidecar and turns its JSON answers into structs. Each
 * command builds a path and, where it writes something, a JSON body, then hands both to `request`
 * with the reader for the expected answer; the result is the struct or an error text. The readers
 * skip members they do not know but fail on a required one that is missing, and one failed member
 * fails the whole answer. The to_json functions write the structs out again under the same member
 * names.
 */
#include "planning_chat/pm_chat/commands.hpp"

#include <nlohmann/json.hpp>

#include "result/try.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::planning_chat::pm_chat {

namespace {

using json::ObjectReader;
using json::ReadError;
using sidecar::loopback_client::encode_component;
using sidecar::loopback_client::Method;
namespace http = sidecar::supervisor_http;

// The common way to the sidecar for the commands here. T appears only in the result, so it cannot
// be deduced and callers name it, as in request<PmChatStatus>(...). `body` is null when the
// request carries none, and `read` turns the answer's JSON into a T.
template <class T, class F>
std::expected<T, std::string> request(const sidecar::SidecarSupervisor& supervisor, Method method,
                                      std::string_view path, const json::Value* body, F read) {
  return http::detail::unlimited(http::request_json<T>(supervisor, method, path, body, read));
}

// For the lists of names, such as toolNames. An array that cannot be read is an error for the
// caller, not an empty list.
std::expected<std::vector<std::string>, ReadError> strings(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(array, r.array(name));
  return array.strings();
}

// Reads one entry of the status's provider list. Only lastError may be missing.
std::expected<PmChatProviderStatus, ReadError> read_provider_status(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  PmChatProviderStatus s;
  CALDERMOSS_TRY_ASSIGN(s.provider, name_member<PmChatProvider>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(s.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(s.ready, r.boolean("ready"));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  return s;
}

}  // namespace

// ---- threads ----

std::expected<PmChatThreadDetail, std::string> request_thread(
    const sidecar::SidecarSupervisor& supervisor, Method method, std::string_view path,
    const json::Value* body) {
  // start_pm_chat_thread and set_pm_chat_thread_project both end here, since each is answered with
  // the detail of one thread. `body` is only borrowed for the call, so callers can pass the
  // address of a local value.
  return request<PmChatThreadDetail>(supervisor, method, path, body, read_thread_detail);
}

// The plain case of a command: a GET without a body, so only the path and the reader vary.
std::expected<PmChatThreadListResult, std::string> list_pm_chat_threads(
    const sidecar::SidecarSupervisor& supervisor) {
  return request<PmChatThreadListResult>(supervisor, Method::get, kThreadsPath, nullptr,
                                         read_thread_list);
}

// Sends all five members even when the caller leaves every option unset. The two flags then go out
// as false and the provider as null, so the sidecar is never left to tell a missing flag from one
// that is off.
std::expected<PmChatThreadDetail, std::string> start_pm_chat_thread(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> title,
    std::optional<std::string> project_id, std::optional<bool> seed_from_app_project,
    std::optional<PmChatProvider> provider, std::optional<bool> holds_drafts) {
  json::Value body = json::Value::object();
  body["title"] = optional_text(title);
  body["projectId"] = optional_text(project_id);
  body["seedFromAppProject"] = seed_from_app_project.value_or(false);
  // Both branches are wrapped in json::Value because a name and nullptr have no common type for
  // the conditional operator.
  body["provider"] =
      provider ? json::Value(named_enum::to_string(*provider)) : json::Value(nullptr);
  body["holdsDrafts"] = holds_drafts.value_or(false);
  return request_thread(supervisor, Method::post, kThreadsPath, &body);
}

// The thread is named in the path and the project in the body. The answer is the thread's detail
// as the sidecar reports it after the request.
std::expected<PmChatThreadDetail, std::string> set_pm_chat_thread_project(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, std::string project_id,
    std::optional<std::string> set_by) {
  json::Value body = json::Value::object();
  body["projectId"] = std::move(project_id);
  body["setBy"] = optional_text(set_by);
  // The id fills a single segment of the path, so it is encoded first; a raw slash or question
  // mark in it would make the request address something else.
  const std::string path =
      std::string(kThreadsPath) + "/" + encode_component(thread_id) + "/project";
  return request_thread(supervisor, Method::put, path, &body);
}

// ---- status and preferences ----

std::expected<PmChatStatus, ReadError> read_status(const json::Value& value) {
  // Unknown members are ignored, so the sidecar can add to its status without breaking this
  // reader.
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  PmChatStatus s;
  CALDERMOSS_TRY_ASSIGN(s.status, r.string("status"));
  CALDERMOSS_TRY_ASSIGN(s.provider, name_member<PmChatProvider>(r, "provider"));
  // The preference has an enum of its own, apart from the one used for `provider` and
  // `resolvedProvider`. A name accepted there is therefore not necessarily accepted here.
  CALDERMOSS_TRY_ASSIGN(s.preferred_provider,
                        name_member<PmChatProviderPreference>(r, "preferredProvider"));
  CALDERMOSS_TRY_ASSIGN(s.resolved_provider, name_member<PmChatProvider>(r, "resolvedProvider"));
  CALDERMOSS_TRY(providers, r.array("providers"));
  // Keeps the order in which the sidecar lists the providers. The first entry that fails ends the
  // whole read, so a caller never gets a partly filled list.
  for (std::size_t i = 0; i < providers.size(); ++i) {
    CALDERMOSS_TRY(entry, read_provider_status(providers[i]));
    s.providers.push_back(std::move(entry));
  }
  CALDERMOSS_TRY_ASSIGN(s.storage_ready, r.boolean("storageReady"));
  CALDERMOSS_TRY_ASSIGN(s.bundle_ready, r.boolean("bundleReady"));
  CALDERMOSS_TRY_ASSIGN(s.project_tools_ready, r.boolean("projectToolsReady"));
  CALDERMOSS_TRY_ASSIGN(s.tool_names, strings(r, "toolNames"));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  return s;
}

// Reads the answer to both the GET and the PUT of the preferences. updatedAt may be missing.
std::expected<PmChatPreferences, ReadError> read_preferences(const json::Value& value) {
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  PmChatPreferences p;
  CALDERMOSS_TRY_ASSIGN(p.default_provider,
                        name_member<PmChatProviderPreference>(r, "defaultProvider"));
  CALDERMOSS_TRY_ASSIGN(p.updated_at, r.optional_string("updatedAt"));
  return p;
}

// Member names match those in read_status, and enums are written by name. lastError is assigned
// whether or not there is an error, for the status as well as for each provider.
json::Value to_json(const PmChatStatus& s) {
  json::Value providers = json::Value::array();
  for (const auto& p : s.providers) {
    json::Value entry = json::Value::object();
    entry["provider"] = named_enum::to_string(p.provider);
    entry["label"] = p.label;
    entry["ready"] = p.ready;
    entry["lastError"] = optional_text(p.last_error);
    providers.push_back(std::move(entry));
  }
  json::Value out = json::Value::object();
  out["status"] = s.status;
  out["provider"] = named_enum::to_string(s.provider);
  out["preferredProvider"] = named_enum::to_string(s.preferred_provider);
  out["resolvedProvider"] = named_enum::to_string(s.resolved_provider);
  out["providers"] = std::move(providers);
  out["storageReady"] = s.storage_ready;
  out["bundleReady"] = s.bundle_ready;
  out["projectToolsReady"] = s.project_tools_ready;
  out["toolNames"] = s.tool_names;
  out["lastError"] = optional_text(s.last_error);
  return out;
}

// Writes updatedAt even when it is unset, unlike a member that is simply left out.
json::Value to_json(const PmChatPreferences& p) {
  json::Value out = json::Value::object();
  out["defaultProvider"] = named_enum::to_string(p.default_provider);
  out["updatedAt"] = optional_text(p.updated_at);
  return out;
}

std::expected<PmChatStatus, std::string> get_pm_chat_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return request<PmChatStatus>(supervisor, Method::get, "/pm-chat/status", nullptr, read_status);
}

std::expected<PmChatPreferences, std::string> get_pm_chat_preferences(
    const sidecar::SidecarSupervisor& supervisor) {
  return request<PmChatPreferences>(supervisor, Method::get, "/pm-chat/preferences", nullptr,
                                    read_preferences);
}

// The result is what the sidecar answers with, not an echo of the argument, so a caller should
// show the returned preferences.
std::expected<PmChatPreferences, std::string> save_pm_chat_preferences(
    const sidecar::SidecarSupervisor& supervisor, PmChatProviderPreference default_provider) {
  json::Value body = json::Value::object();
  body["defaultProvider"] = named_enum::to_string(default_provider);
  return request<PmChatPreferences>(supervisor, Method::put, "/pm-chat/preferences", &body,
                                    read_preferences);
}

// ---- prompt diagnostics ----

std::expected<PmChatPromptDiagnostics, ReadError> read_prompt_diagnostics(
    const json::Value& value) {
  // Apart from projectId and projectName, each member read here is required; one missing hash or
  // count fails the whole answer.
  CALDERMOSS_TRY(r, ObjectReader::over(value, json::UnknownMembers::ignore));
  PmChatPromptDiagnostics d;
  CALDERMOSS_TRY_ASSIGN(d.provider, name_member<PmChatProvider>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(d.purpose, name_member<PmChatControlPromptPurpose>(r, "purpose"));
  CALDERMOSS_TRY_ASSIGN(d.context_version, r.string("contextVersion"));
  CALDERMOSS_TRY_ASSIGN(d.visibility, r.string("visibility"));
  CALDERMOSS_TRY_ASSIGN(d.prompt_hash, r.string("promptHash"));
  CALDERMOSS_TRY_ASSIGN(d.bundle_hash, r.string("bundleHash"));
  CALDERMOSS_TRY_ASSIGN(d.control_prompt_hash, r.string("controlPromptHash"));
  CALDERMOSS_TRY_ASSIGN(d.context_hash, r.string("contextHash"));
  CALDERMOSS_TRY_ASSIGN(d.allowed_tool_names, strings(r, "allowedToolNames"));
  CALDERMOSS_TRY_ASSIGN(d.bundle_tool_refs, strings(r, "bundleToolRefs"));
  CALDERMOSS_TRY_ASSIGN(d.thread_id, r.string("threadId"));
  CALDERMOSS_TRY_ASSIGN(d.project_id, r.optional_string("projectId"));
  CALDERMOSS_TRY_ASSIGN(d.project_name, r.optional_string("projectName"));
  // The turn counts are requested as 32-bit unsigned numbers, whose range ends at 4,294,967,295.
  CALDERMOSS_TRY_ASSIGN(d.turn_count, r.integer<std::uint32_t>("turnCount"));
  CALDERMOSS_TRY_ASSIGN(d.voice_realtime_text_turn_count,
                        r.integer<std::uint32_t>("voiceRealtimeTextTurnCount"));
  CALDERMOSS_TRY_ASSIGN(d.voice_transcript_turn_count,
                        r.integer<std::uint32_t>("voiceTranscriptTurnCount"));
  CALDERMOSS_TRY_ASSIGN(d.tool_turn_count, r.integer<std::uint32_t>("toolTurnCount"));
  CALDERMOSS_TRY_ASSIGN(d.screen_context_turn_count,
                        r.integer<std::uint32_t>("screenContextTurnCount"));
  CALDERMOSS_TRY_ASSIGN(d.context_summary, r.string("contextSummary"));
  CALDERMOSS_TRY_ASSIGN(d.control_prompt_summary, r.string("controlPromptSummary"));
  CALDERMOSS_TRY_ASSIGN(d.rendered_at, r.string("renderedAt"));
  return d;
}

// Has to be kept in step with read_prompt_diagnostics: a field added to only one of them is either
// never filled or never passed on.
json::Value to_json(const PmChatPromptDiagnostics& d) {
  json::Value out = json::Value::object();
  out["provider"] = named_enum::to_string(d.provider);
  out["purpose"] = named_enum::to_string(d.purpose);
  out["contextVersion"] = d.context_version;
  out["visibility"] = d.visibility;
  out["promptHash"] = d.prompt_hash;
  out["bundleHash"] = d.bundle_hash;
  out["controlPromptHash"] = d.control_prompt_hash;
  out["contextHash"] = d.context_hash;
  out["allowedToolNames"] = d.allowed_tool_names;
  out["bundleToolRefs"] = d.bundle_tool_refs;
  out["threadId"] = d.thread_id;
  out["projectId"] = optional_text(d.project_id);
  out["projectName"] = optional_text(d.project_name);
  out["turnCount"] = d.turn_count;
  out["voiceRealtimeTextTurnCount"] = d.voice_realtime_text_turn_count;
  out["voiceTranscriptTurnCount"] = d.voice_transcript_turn_count;
  out["toolTurnCount"] = d.tool_turn_count;
  out["screenContextTurnCount"] = d.screen_context_turn_count;
  out["contextSummary"] = d.context_summary;
  out["controlPromptSummary"] = d.control_prompt_summary;
  out["renderedAt"] = d.rendered_at;
  return out;
}

// Kept apart from the sending, so a provider without diagnostics is refused before any request is
// made. The error is a finished text, not a code.
std::expected<std::string, std::string> prompt_diagnostics_path(
    std::string_view thread_id, PmChatProvider provider,
    std::optional<PmChatControlPromptPurpose> purpose) {
  // The preview engine renders no prompt for an outside agent.
  if (provider == PmChatProvider::local_preview)
    return std::unexpected(std::string(kDiagnosticsNeedAgentText));
  // For the thread "t1" and no purpose this gives the threads path, then
  // "/t1/prompt-diagnostics?provider=" with the provider's name, then "&purpose=" with the name of
  // `resume`. The enum names go in unencoded, so they have to stay free of characters that mean
  // something in a query, such as "&".
  return std::string(kThreadsPath) + "/" + encode_component(thread_id) +
         "/prompt-diagnostics?provider=" + std::string(named_enum::to_string(provider)) +
         "&purpose=" +
         std::string(named_enum::to_string(purpose.value_or(PmChatControlPromptPurpose::resume)));
}

std::expected<PmChatPromptDiagnostics, std::string> get_pm_chat_prompt_diagnostics(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, PmChatProvider provider,
    std::optional<PmChatControlPromptPurpose> purpose) {
  // On refusal the text from prompt_diagnostics_path is returned as it is, since both functions
  // use a string as their error, and nothing is sent.
  CALDERMOSS_TRY(path, prompt_diagnostics_path(thread_id, provider, purpose));
  return request<PmChatPromptDiagnostics>(supervisor, Method::get, path, nullptr,
                                          read_prompt_diagnostics);
}

}  // namespace caldermoss::planning_chat::pm_chat
