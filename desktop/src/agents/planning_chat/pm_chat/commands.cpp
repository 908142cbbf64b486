/*
 * Carries out the chat commands by building a path and, where needed, a JSON body, then sending
 * them through one shared template that parses the reply into a typed record. Constant field
 * tables describe the status, preference and diagnostics records and drive both reading and
 * writing, so the two directions share one set of keys. Thread replies are parsed by readers from
 * the records header instead. An error from the path builder, the request or the reader comes back
 * as text.
 */
#include "agents/planning_chat/pm_chat/commands.hpp"

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::planning_chat::pm_chat {

namespace {

using sidecar::loopback_client::encode_component;
using sidecar::loopback_client::Method;
namespace http = sidecar::supervisor_http;

// T appears only in the return type and so must be named by the caller, while the reader's type is
// deduced. A null body pointer means the request has none; a body that is given belongs to the
// caller and has to live through the call.
template <class T, class F>
std::expected<T, std::string> request(const sidecar::SidecarSupervisor& supervisor, Method method,
                                      std::string_view path, const json::Value* body, F read) {
  return http::detail::unlimited(http::request_records<T>(supervisor, method, path, body, read));
}

namespace record = json::record;
using record::Bool;
using record::Text;
using record::Texts;
using Count = record::Int<std::uint32_t>;

// Agent-service replies: members it adds later are dropped.
constexpr record::Options kReply{.unknown = json::UnknownMembers::ignore, .array_form = false};

using P = PmChatProviderStatus;
// Defined ahead of kStatus, which takes this table as a template argument to read the entries of
// its "providers" list.
constexpr auto kProviderStatus = record::fields<P>(
    kReply, record::required<Named<PmChatProvider>>("provider", &P::provider),
    record::required<Text>("label", &P::label), record::required<Bool>("ready", &P::ready),
    record::or_null<Text>("lastError", &P::last_error));

using S = PmChatStatus;
// Used by read_status and to_json alike: changing a key here changes what is accepted from the
// service and also what is written out. A new member needs both a struct field and a line in this
// table.
constexpr auto kStatus = record::fields<S>(
    kReply, record::required<Text>("status", &S::status),
    record::required<Named<PmChatProvider>>("provider", &S::provider),
    record::required<Named<PmChatProviderPreference>>("preferredProvider", &S::preferred_provider),
    record::required<Named<PmChatProvider>>("resolvedProvider", &S::resolved_provider),
    record::required<record::List<record::Of<kProviderStatus>>>("providers", &S::providers),
    record::required<Bool>("storageReady", &S::storage_ready),
    record::required<Bool>("bundleReady", &S::bundle_ready),
    record::required<Bool>("projectToolsReady", &S::project_tools_ready),
    record::required<Texts>("toolNames", &S::tool_names),
    record::or_null<Text>("lastError", &S::last_error));

using F = PmChatPreferences;
// "updatedAt" maps to an optional, so preferences that carry no time of change can still be
// represented.
constexpr auto kPreferences = record::fields<F>(
    kReply,
    record::required<Named<PmChatProviderPreference>>("defaultProvider", &F::default_provider),
    record::or_null<Text>("updatedAt", &F::updated_at));

using D = PmChatPromptDiagnostics;
// The project id and name may be null, which suits a thread without a project; the thread id may
// not. The five turn counts go through Count and therefore have to fit 32 unsigned bits.
constexpr auto kDiagnostics = record::fields<D>(
    kReply, record::required<Named<PmChatProvider>>("provider", &D::provider),
    record::required<Named<PmChatControlPromptPurpose>>("purpose", &D::purpose),
    record::required<Text>("contextVersion", &D::context_version),
    record::required<Text>("visibility", &D::visibility),
    record::required<Text>("promptHash", &D::prompt_hash),
    record::required<Text>("bundleHash", &D::bundle_hash),
    record::required<Text>("controlPromptHash", &D::control_prompt_hash),
    record::required<Text>("contextHash", &D::context_hash),
    record::required<Texts>("allowedToolNames", &D::allowed_tool_names),
    record::required<Texts>("bundleToolRefs", &D::bundle_tool_refs),
    record::required<Text>("threadId", &D::thread_id),
    record::or_null<Text>("projectId", &D::project_id),
    record::or_null<Text>("projectName", &D::project_name),
    record::required<Count>("turnCount", &D::turn_count),
    record::required<Count>("voiceRealtimeTextTurnCount", &D::voice_realtime_text_turn_count),
    record::required<Count>("voiceTranscriptTurnCount", &D::voice_transcript_turn_count),
    record::required<Count>("toolTurnCount", &D::tool_turn_count),
    record::required<Count>("screenContextTurnCount", &D::screen_context_turn_count),
    record::required<Text>("contextSummary", &D::context_summary),
    record::required<Text>("controlPromptSummary", &D::control_prompt_summary),
    record::required<Text>("renderedAt", &D::rendered_at));

}  // namespace

// ---- threads ----

std::expected<PmChatThreadDetail, std::string> request_thread(
    const sidecar::SidecarSupervisor& supervisor, Method method, std::string_view path,
    const json::Value* body) {
  // Has external linkage, unlike the template it wraps, so that thread commands defined elsewhere
  // can share the same reader and error handling.
  return request<PmChatThreadDetail>(supervisor, method, path, body, read_thread_detail);
}

std::expected<PmChatThreadListResult, std::string> list_pm_chat_threads(
    const sidecar::SidecarSupervisor& supervisor) {
  // The listing has a reader of its own, since its reply is a PmChatThreadListResult and not a
  // single thread.
  return request<PmChatThreadListResult>(supervisor, Method::get, kThreadsPath, nullptr,
                                         read_thread_list);
}

std::expected<PmChatThreadDetail, std::string> start_pm_chat_thread(
    const sidecar::SidecarSupervisor& supervisor, std::optional<std::string> title,
    std::optional<std::string> project_id, std::optional<bool> seed_from_app_project,
    std::optional<PmChatProvider> provider, std::optional<bool> holds_drafts) {
  // All five members are sent whatever was given. When neither flag nor a provider is supplied,
  // the body still has "seedFromAppProject" and "holdsDrafts" as false and "provider" as null.
  json::Value body = json::Value::object();
  body["title"] = optional_text(title);
  body["projectId"] = optional_text(project_id);
  body["seedFromAppProject"] = seed_from_app_project.value_or(false);
  // Both branches are wrapped in json::Value because the conditional operator needs a common type
  // for the name and the null.
  body["provider"] =
      provider ? json::Value(named_enum::to_string(*provider)) : json::Value(nullptr);
  body["holdsDrafts"] = holds_drafts.value_or(false);
  return request_thread(supervisor, Method::post, kThreadsPath, &body);
}

std::expected<PmChatThreadDetail, std::string> set_pm_chat_thread_project(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, std::string project_id,
    std::optional<std::string> set_by) {
  json::Value body = json::Value::object();
  // The project id is required and goes out exactly as received, whereas set_by passes through
  // optional_text.
  body["projectId"] = std::move(project_id);
  body["setBy"] = optional_text(set_by);
  // Only the thread id is variable text in this path, so it alone is encoded; for the id "t1" the
  // result is "/pm-chat/threads/t1/project".
  const std::string path =
      std::string(kThreadsPath) + "/" + encode_component(thread_id) + "/project";
  return request_thread(supervisor, Method::put, path, &body);
}

// ---- status and preferences ----

std::expected<PmChatStatus, json::ReadError> read_status(const json::Value& value) {
  // A missing or mistyped required member makes the whole read fail, so no half-filled status is
  // returned.
  return record::read(kStatus, value);
}

std::expected<PmChatPreferences, json::ReadError> read_preferences(const json::Value& value) {
  return record::read(kPreferences, value);
}

json::Value to_json(const PmChatStatus& status) {
  // Writes from the struct, not from the original reply, so members that the reader dropped do not
  // reappear.
  return record::write(kStatus, status);
}

json::Value to_json(const PmChatPreferences& preferences) {
  return record::write(kPreferences, preferences);
}

std::expected<PmChatStatus, std::string> get_pm_chat_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return request<PmChatStatus>(supervisor, Method::get, "/pm-chat/status", nullptr, read_status);
}

std::expected<PmChatPreferences, std::string> get_pm_chat_preferences(
    const sidecar::SidecarSupervisor& supervisor) {
  // Shares its path and reader with the save command below; only the method and the body differ.
  return request<PmChatPreferences>(supervisor, Method::get, "/pm-chat/preferences", nullptr,
                                    read_preferences);
}

std::expected<PmChatPreferences, std::string> save_pm_chat_preferences(
    const sidecar::SidecarSupervisor& supervisor, PmChatProviderPreference default_provider) {
  json::Value body = json::Value::object();
  // The enum's text name is sent, not its number, and the reply's record is returned, so the
  // caller sees what the service reports after saving.
  body["defaultProvider"] = named_enum::to_string(default_provider);
  return request<PmChatPreferences>(supervisor, Method::put, "/pm-chat/preferences", &body,
                                    read_preferences);
}

// ---- prompt diagnostics ----

std::expected<PmChatPromptDiagnostics, json::ReadError> read_prompt_diagnostics(
    const json::Value& value) {
  return record::read(kDiagnostics, value);
}

json::Value to_json(const PmChatPromptDiagnostics& diagnostics) {
  return record::write(kDiagnostics, diagnostics);
}

// Builds the path without contacting the service. For the thread "t1" and the purpose
// user_turn_context the result begins "/pm-chat/threads/t1/prompt-diagnostics?provider=" and ends
// "&purpose=user_turn_context".
std::expected<std::string, std::string> prompt_diagnostics_path(
    std::string_view thread_id, PmChatProvider provider,
    std::optional<PmChatControlPromptPurpose> purpose) {
  // The preview engine renders no prompt for an outside agent.
  if (provider == PmChatProvider::local_preview)
    return std::unexpected(std::string(kDiagnosticsNeedAgentText));
  // Only the thread id is encoded; the provider and purpose are names from fixed enum tables.
  return std::string(kThreadsPath) + "/" + encode_component(thread_id) +
         "/prompt-diagnostics?provider=" + std::string(named_enum::to_string(provider)) +
         "&purpose=" +
         std::string(named_enum::to_string(purpose.value_or(PmChatControlPromptPurpose::resume)));
}

std::expected<PmChatPromptDiagnostics, std::string> get_pm_chat_prompt_diagnostics(
    const sidecar::SidecarSupervisor& supervisor, std::string thread_id, PmChatProvider provider,
    std::optional<PmChatControlPromptPurpose> purpose) {
  // Returns early when the provider is refused, so no request is made in that case.
  CALDERMOSS_TRY(path, prompt_diagnostics_path(thread_id, provider, purpose));
  return request<PmChatPromptDiagnostics>(supervisor, Method::get, path, nullptr,
                                          read_prompt_diagnostics);
}

}  // namespace caldermoss::planning_chat::pm_chat
