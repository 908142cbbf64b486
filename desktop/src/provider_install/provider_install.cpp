#include "provider_install/provider_install.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor_http/supervisor_http.hpp"

namespace caldermoss::provider_install {
namespace {

namespace http = sidecar::supervisor_http;
namespace wire = json::members;
using wire::or_null;
using wire::read_enum;

constexpr std::string_view kRunsPath = "/onboarding/provider-install/runs";

json::Value strings_json(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items)
    out.push_back(item);
  return out;
}

std::expected<std::vector<std::string>, json::ReadError> read_strings(json::ObjectReader& r,
                                                                      std::string_view member) {
  CALDERMOSS_TRY(items, r.array(member));
  return items.strings();
}

std::expected<ProviderInstallMethod, json::ReadError> read_method(json::ObjectReader& r) {
  ProviderInstallMethod m;
  CALDERMOSS_TRY_ASSIGN(m.provider, read_enum<ExternalProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(m.method_id, read_enum<ProviderInstallMethodId>(r, "methodId"));
  CALDERMOSS_TRY_ASSIGN(m.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(m.supported, r.boolean("supported"));
  CALDERMOSS_TRY_ASSIGN(m.recommended, r.boolean("recommended"));
  CALDERMOSS_TRY_ASSIGN(m.command_preview, r.optional_string("commandPreview"));
  CALDERMOSS_TRY_ASSIGN(m.docs_url, r.string("docsUrl"));
  CALDERMOSS_TRY_ASSIGN(m.detail, r.string("detail"));
  CALDERMOSS_TRY_ASSIGN(m.repair_action, r.optional_string("repairAction"));
  CALDERMOSS_TRY_ASSIGN(m.manual_steps, read_strings(r, "manualSteps"));
  return m;
}

std::expected<ProviderInstallProviderStatus, json::ReadError> read_provider(json::ObjectReader& r) {
  ProviderInstallProviderStatus p;
  CALDERMOSS_TRY_ASSIGN(p.provider, read_enum<ExternalProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(p.label, r.string("label"));
  CALDERMOSS_TRY_ASSIGN(p.installed, r.boolean("installed"));
  CALDERMOSS_TRY_ASSIGN(p.methods,
                        wire::read_objects<ProviderInstallMethod>(r, "methods", read_method));
  return p;
}

std::expected<ProviderInstallOutputLine, json::ReadError> read_output_line(json::ObjectReader& r) {
  ProviderInstallOutputLine line;
  CALDERMOSS_TRY_ASSIGN(line.stream, read_enum<ProviderInstallOutputStream>(r, "stream"));
  CALDERMOSS_TRY_ASSIGN(line.text, r.string("text"));
  CALDERMOSS_TRY_ASSIGN(line.created_at, r.string("createdAt"));
  return line;
}

json::Value method_json(const ProviderInstallMethod& m) {
  json::Value out = json::Value::object();
  out["provider"] = wire::name(m.provider);
  out["methodId"] = wire::name(m.method_id);
  out["label"] = m.label;
  out["supported"] = m.supported;
  out["recommended"] = m.recommended;
  out["commandPreview"] = or_null(m.command_preview);
  out["docsUrl"] = m.docs_url;
  out["detail"] = m.detail;
  out["repairAction"] = or_null(m.repair_action);
  out["manualSteps"] = strings_json(m.manual_steps);
  return out;
}

json::Value provider_json(const ProviderInstallProviderStatus& p) {
  json::Value out = json::Value::object();
  out["provider"] = wire::name(p.provider);
  out["label"] = p.label;
  out["installed"] = p.installed;
  json::Value methods = json::Value::array();
  for (const auto& m : p.methods)
    methods.push_back(method_json(m));
  out["methods"] = std::move(methods);
  return out;
}

std::string run_path(const RunId& run_id) {
  return std::string(kRunsPath) + "/" + sidecar::loopback_client::encode_component(run_id.text());
}

}  // namespace

std::expected<ProviderInstallStatus, json::ReadError> read_install_status(
    const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  ProviderInstallStatus s;
  CALDERMOSS_TRY_ASSIGN(s.status, r.string("status"));
  CALDERMOSS_TRY_ASSIGN(s.providers, wire::read_objects<ProviderInstallProviderStatus>(
                                         r, "providers", read_provider));
  CALDERMOSS_TRY_ASSIGN(s.active_run_ids, read_strings(r, "activeRunIds"));
  CALDERMOSS_TRY_ASSIGN(s.checked_at, r.string("checkedAt"));
  CALDERMOSS_TRY_ASSIGN(s.last_error, r.optional_string("lastError"));
  return s;
}

std::expected<ProviderInstallRunRecord, json::ReadError> read_run_record(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  ProviderInstallRunRecord run;
  CALDERMOSS_TRY_ASSIGN(run.run_id, r.string("runId"));
  CALDERMOSS_TRY_ASSIGN(run.provider, read_enum<ExternalProviderId>(r, "provider"));
  CALDERMOSS_TRY_ASSIGN(run.method_id, read_enum<ProviderInstallMethodId>(r, "methodId"));
  CALDERMOSS_TRY_ASSIGN(run.status, read_enum<ProviderInstallRunStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(run.phase, read_enum<ProviderInstallPhase>(r, "phase"));
  CALDERMOSS_TRY_ASSIGN(run.command_preview, r.optional_string("commandPreview"));
  CALDERMOSS_TRY_ASSIGN(run.output_lines, wire::read_objects<ProviderInstallOutputLine>(
                                              r, "outputLines", read_output_line));
  CALDERMOSS_TRY_ASSIGN(run.started_at, r.string("startedAt"));
  CALDERMOSS_TRY_ASSIGN(run.completed_at, r.optional_string("completedAt"));
  CALDERMOSS_TRY_ASSIGN(run.exit_code, r.optional_integer<std::int32_t>("exitCode"));
  CALDERMOSS_TRY_ASSIGN(run.final_message, r.optional_string("finalMessage"));
  CALDERMOSS_TRY_ASSIGN(run.repair_action, r.optional_string("repairAction"));
  return run;
}

json::Value to_json(const ProviderInstallStatus& status) {
  json::Value out = json::Value::object();
  out["status"] = status.status;
  json::Value providers = json::Value::array();
  for (const auto& p : status.providers)
    providers.push_back(provider_json(p));
  out["providers"] = std::move(providers);
  out["activeRunIds"] = strings_json(status.active_run_ids);
  out["checkedAt"] = status.checked_at;
  out["lastError"] = or_null(status.last_error);
  return out;
}

json::Value to_json(const ProviderInstallRunRecord& run) {
  json::Value out = json::Value::object();
  out["runId"] = run.run_id;
  out["provider"] = wire::name(run.provider);
  out["methodId"] = wire::name(run.method_id);
  out["status"] = wire::name(run.status);
  out["phase"] = wire::name(run.phase);
  out["commandPreview"] = or_null(run.command_preview);
  json::Value lines = json::Value::array();
  for (const auto& line : run.output_lines) {
    json::Value l = json::Value::object();
    l["stream"] = wire::name(line.stream);
    l["text"] = line.text;
    l["createdAt"] = line.created_at;
    lines.push_back(std::move(l));
  }
  out["outputLines"] = std::move(lines);
  out["startedAt"] = run.started_at;
  out["completedAt"] = or_null(run.completed_at);
  out["exitCode"] = or_null(run.exit_code);
  out["finalMessage"] = or_null(run.final_message);
  out["repairAction"] = or_null(run.repair_action);
  return out;
}

std::optional<RunId> RunId::of(std::string id) {
  if (!sidecar::loopback_client::encode_path_segment(id))
    return std::nullopt;
  return RunId(std::move(id));
}

std::expected<RunId, std::string> RunId::from_call(const command_binding::Call& call,
                                                   std::string_view name) {
  CALDERMOSS_TRY(text, platform::arg_string(call.invoke(), name));
  auto run = of(std::move(text));
  if (!run)
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, "expected the id of an install run"));
  return std::move(*run);
}

std::string_view install_docs_url(ExternalProviderId provider) {
  switch (provider) {
    case ExternalProviderId::codex_cli:
      return "https://platform.openai.com/docs/codex/cli";
    case ExternalProviderId::claude_code_cli:
      return "https://code.claude.com/docs/en/quickstart";
  }
  return {};
}

std::expected<ProviderInstallStatus, std::string> get_provider_install_status(
    const sidecar::SidecarSupervisor& supervisor) {
  return http::get_sidecar_json<ProviderInstallStatus>(
      supervisor, "/onboarding/provider-install/status", read_install_status);
}

std::expected<json::Value, std::string> open_provider_install_docs(platform::Opener& opener,
                                                                   ExternalProviderId provider,
                                                                   std::string docs_url) {
  const std::string_view built_in = install_docs_url(provider);
  // Byte for byte: a link from a reply is opened only when it is the one this app ships.
  if (docs_url != built_in)
    return std::unexpected(std::string(kUnsupportedDocsText));
  if (!opener.open_url(built_in))
    return std::unexpected(std::string(kDocsNotOpenedText));
  return json::Value(nullptr);
}

std::expected<ProviderInstallRunRecord, std::string> launch_provider_install(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider,
    ProviderInstallMethodId method_id) {
  json::Value body = json::Value::object();
  body["provider"] = wire::name(provider);
  body["methodId"] = wire::name(method_id);
  return http::post_sidecar_json<ProviderInstallRunRecord>(supervisor, kRunsPath, body,
                                                           read_run_record);
}

std::expected<ProviderInstallRunRecord, std::string> get_provider_install_run(
    const sidecar::SidecarSupervisor& supervisor, RunId run_id) {
  return http::get_sidecar_json<ProviderInstallRunRecord>(supervisor, run_path(run_id),
                                                          read_run_record);
}

std::expected<ProviderInstallRunRecord, std::string> cancel_provider_install(
    const sidecar::SidecarSupervisor& supervisor, RunId run_id) {
  return http::delete_sidecar_json<ProviderInstallRunRecord>(supervisor, run_path(run_id),
                                                             read_run_record);
}

}  // namespace caldermoss::provider_install
