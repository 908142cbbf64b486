/*
 * Turns install commands into requests to the agent service and checks what comes back. Constant
 * field tables describe each record once, and the same table serves reading and writing, so the
 * two directions cannot drift apart. A command builds a path or body, passes it to the HTTP
 * helpers with the matching reader, and returns the typed record or an error text. Run commands
 * take a RunId, which exists only after its text has passed the path segment check. Opening
 * documentation is the exception: it makes no request to the service.
 */
#include "providers/install/provider_install.hpp"

#include <nlohmann/json.hpp>

#include "json/members.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"

namespace caldermoss::provider_install {
namespace {

namespace http = sidecar::supervisor_http;
namespace record = json::record;
namespace wire = json::members;
using record::Name;
using record::Text;

// Launching posts to this path itself; reading and cancelling a run append its id through
// run_path.
constexpr std::string_view kRunsPath = "/onboarding/provider-install/runs";

// Shared by the tables below, so a newer agent service may add members without its replies being
// refused. An ignored member is also lost when the record is written again.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

using M = ProviderInstallMethod;
// The or_null members are the optional fields of the struct, and a missing value is written as
// null. Renaming a quoted member here changes what is read and what is written at once.
constexpr auto kMethod = record::fields<M>(
    kForm, record::required<Name<ExternalProviderId>>("provider", &M::provider),
    record::required<Name<ProviderInstallMethodId>>("methodId", &M::method_id),
    record::required<Text>("label", &M::label),
    record::required<record::Bool>("supported", &M::supported),
    record::required<record::Bool>("recommended", &M::recommended),
    record::or_null<Text>("commandPreview", &M::command_preview),
    record::required<Text>("docsUrl", &M::docs_url), record::required<Text>("detail", &M::detail),
    record::or_null<Text>("repairAction", &M::repair_action),
    record::required<record::Texts>("manualSteps", &M::manual_steps));

using P = ProviderInstallProviderStatus;
// Nests kMethod, which therefore has to be defined first; kStatus nests this table in the same
// way.
constexpr auto kProvider =
    record::fields<P>(kForm, record::required<Name<ExternalProviderId>>("provider", &P::provider),
                      record::required<Text>("label", &P::label),
                      record::required<record::Bool>("installed", &P::installed),
                      record::required<record::List<record::Of<kMethod>>>("methods", &P::methods));

using S = ProviderInstallStatus;
// The status word and the run ids are read as plain text, so a word or id unknown to the app
// passes through unchanged.
constexpr auto kStatus = record::fields<S>(
    kForm, record::required<Text>("status", &S::status),
    record::required<record::List<record::Of<kProvider>>>("providers", &S::providers),
    record::required<record::Texts>("activeRunIds", &S::active_run_ids),
    record::required<Text>("checkedAt", &S::checked_at),
    record::or_null<Text>("lastError", &S::last_error));

using L = ProviderInstallOutputLine;
constexpr auto kOutputLine = record::fields<L>(
    kForm, record::required<Name<ProviderInstallOutputStream>>("stream", &L::stream),
    record::required<Text>("text", &L::text), record::required<Text>("createdAt", &L::created_at));

using R = ProviderInstallRunRecord;
// Status, phase, provider and method go through the enum name tables, so a new word from the
// service needs an enumerator and a name in the header before it can be represented here.
constexpr auto kRun = record::fields<R>(
    kForm, record::required<Text>("runId", &R::run_id),
    record::required<Name<ExternalProviderId>>("provider", &R::provider),
    record::required<Name<ProviderInstallMethodId>>("methodId", &R::method_id),
    record::required<Name<ProviderInstallRunStatus>>("status", &R::status),
    record::required<Name<ProviderInstallPhase>>("phase", &R::phase),
    record::or_null<Text>("commandPreview", &R::command_preview),
    record::required<record::List<record::Of<kOutputLine>>>("outputLines", &R::output_lines),
    record::required<Text>("startedAt", &R::started_at),
    record::or_null<Text>("completedAt", &R::completed_at),
    record::or_null<record::Int<std::int32_t>>("exitCode", &R::exit_code),
    record::or_null<Text>("finalMessage", &R::final_message),
    record::or_null<Text>("repairAction", &R::repair_action));

// Builds the address of one run: the id "r1" gives "/onboarding/provider-install/runs/r1".
// Encoding keeps a separator inside the id from adding another path segment.
std::string run_path(const RunId& run_id) {
  return std::string(kRunsPath) + "/" + sidecar::loopback_client::encode_component(run_id.text());
}

}  // namespace

// Has the signature the HTTP helpers expect of a reader, which lets get_provider_install_status
// pass it on by name.
std::expected<ProviderInstallStatus, json::ReadError> read_install_status(
    const json::Value& value) {
  return record::read(kStatus, value);
}

// Shared by launch, lookup and cancel, since each of them is answered with a full run record.
std::expected<ProviderInstallRunRecord, json::ReadError> read_run_record(const json::Value& value) {
  return record::read(kRun, value);
}

json::Value to_json(const ProviderInstallStatus& status) {
  return record::write(kStatus, status);
}

json::Value to_json(const ProviderInstallRunRecord& run) {
  return record::write(kRun, run);
}

// Uses the encoder only as a test and keeps the raw text, because run_path encodes it later.
// Storing the encoded form here would encode the id twice.
std::optional<RunId> RunId::of(std::string id) {
  if (!sidecar::loopback_client::encode_path_segment(id))
    return std::nullopt;
  return RunId(std::move(id));
}

// Fails in two ways: the argument cannot be read as a string, or its text is refused by of. The
// second error names both the command and the argument.
std::expected<RunId, std::string> RunId::from_call(const command_binding::Call& call,
                                                   std::string_view name) {
  CALDERMOSS_TRY(text, platform::arg_string(call.invoke(), name));
  auto run = of(std::move(text));
  if (!run)
    return std::unexpected(
        platform::invalid_args_text(call.command(), name, "expected the id of an install run"));
  return std::move(*run);
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// out a provider added without a link. The final return covers a value outside the enumerators.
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

// The page sends the link it was shown, and the provider selects the link it must equal. A
// trailing slash or a different letter case is enough to be refused with kUnsupportedDocsText.
std::expected<json::Value, std::string> open_provider_install_docs(platform::Opener& opener,
                                                                   ExternalProviderId provider,
                                                                   std::string docs_url) {
  const std::string_view built_in = install_docs_url(provider);
  // Byte for byte: a link from a reply is opened only when it is the one this app ships.
  if (docs_url != built_in)
    return std::unexpected(std::string(kUnsupportedDocsText));
  // Hands over the built-in constant instead of the caller's copy; past the comparison the two
  // hold the same bytes.
  if (!opener.open_url(built_in))
    return std::unexpected(std::string(kDocsNotOpenedText));
  // Success carries no data, so the command answers with JSON null.
  return json::Value(nullptr);
}

std::expected<ProviderInstallRunRecord, std::string> launch_provider_install(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider,
    ProviderInstallMethodId method_id) {
  // Sends the enum words rather than numbers, for example {"provider": "codex_cli", "methodId":
  // "npm"}. The returned record carries the run id needed for later lookups and for cancelling.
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

// Sends DELETE to the address that get_provider_install_run reads and returns the record from the
// reply. Its status and phase tell how far the cancellation has come, so the caller should read
// them instead of assuming the run has ended.
std::expected<ProviderInstallRunRecord, std::string> cancel_provider_install(
    const sidecar::SidecarSupervisor& supervisor, RunId run_id) {
  return http::delete_sidecar_json<ProviderInstallRunRecord>(supervisor, run_path(run_id),
                                                             read_run_record);
}

}  // namespace caldermoss::provider_install
