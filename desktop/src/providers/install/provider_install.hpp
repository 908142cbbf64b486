/*
 * Declares the records, words and commands that carry an install from choice to outcome. A status
 * holds providers, and each provider holds its methods; one provider and method id pair starts a
 * run. The run record comes back with an id, which returns through RunId for each later lookup or
 * cancel. Every enum that travels as text has a name table and an enum_names overload, which
 * generic code can find from the enum's type alone. Readers report a ReadError, while commands
 * report plain text.
 */
#pragma once

// Installing the coding-agent command lines. The agent service decides which methods this
// computer offers, runs the installs and keeps their records; the app forwards each request and
// passes the strictly read records on. Progress is followed by asking again.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "providers/readiness/provider_readiness.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::provider_install {

using provider_readiness::ExternalProviderId;

// The words below are matched by position, so a new method must be added at the same place in both
// lists. The table is also given the last enumerator, which has to be updated when one is
// appended.
enum class ProviderInstallMethodId : std::uint8_t {
  native,
  homebrew,
  npm,
  winget,
  manual_release,
  manual_native,
};
inline constexpr auto kProviderInstallMethodIdNames =
    named_enum::name_table<ProviderInstallMethodId::manual_native>(
        {"native", "homebrew", "npm", "winget", "manual_release", "manual_native"});
constexpr const auto& enum_names(ProviderInstallMethodId) {
  return kProviderInstallMethodIdNames;
}

// The outcome side of a run, kept apart from the phase. An unverified run has its own word, so
// code that tests only for succeeded or failed misses it.
enum class ProviderInstallRunStatus : std::uint8_t {
  queued,
  running,
  succeeded,
  unverified,
  failed,
  canceled,
};
inline constexpr auto kProviderInstallRunStatusNames =
    named_enum::name_table<ProviderInstallRunStatus::canceled>(
        {"queued", "running", "succeeded", "unverified", "failed", "canceled"});
constexpr const auto& enum_names(ProviderInstallRunStatus) {
  return kProviderInstallRunStatusNames;
}

// The step a run is at. Finished says nothing about success; that is in ProviderInstallRunStatus.
enum class ProviderInstallPhase : std::uint8_t {
  preparing,
  downloading,
  installing,
  verifying,
  canceling,
  finished,
};
inline constexpr auto kProviderInstallPhaseNames =
    named_enum::name_table<ProviderInstallPhase::finished>(
        {"preparing", "downloading", "installing", "verifying", "canceling", "finished"});
constexpr const auto& enum_names(ProviderInstallPhase) {
  return kProviderInstallPhaseNames;
}

// With a single enumerator, "status" is the one stream word that an output line can hold.
enum class ProviderInstallOutputStream : std::uint8_t { status };
inline constexpr auto kProviderInstallOutputStreamNames =
    named_enum::name_table<ProviderInstallOutputStream::status>({"status"});
constexpr const auto& enum_names(ProviderInstallOutputStream) {
  return kProviderInstallOutputStreamNames;
}

inline constexpr std::string_view kUnsupportedDocsText = "Unsupported provider documentation link.";
inline constexpr std::string_view kDocsNotOpenedText =
    "Could not open documentation in your default browser.";

// One way to install one provider. It repeats the provider, so a method taken out of its list
// still has both values that launch_provider_install needs.
struct ProviderInstallMethod {
  ExternalProviderId provider = ExternalProviderId::codex_cli;
  ProviderInstallMethodId method_id = ProviderInstallMethodId::native;
  std::string label;
  bool supported = false;
  bool recommended = false;
  // No value is written as null, which stays distinct from an empty text.
  std::optional<std::string> command_preview;
  std::string docs_url;
  std::string detail;
  std::optional<std::string> repair_action;
  std::vector<std::string> manual_steps;
};

struct ProviderInstallProviderStatus {
  ExternalProviderId provider = ExternalProviderId::codex_cli;
  std::string label;
  bool installed = false;
  std::vector<ProviderInstallMethod> methods;
};

// A snapshot of all providers as of checked_at; nothing here refreshes it, so a newer view takes
// another request.
struct ProviderInstallStatus {
  std::string status;
  std::vector<ProviderInstallProviderStatus> providers;
  // Plain text as received, not yet RunId values; each has to pass RunId::of before it can be
  // looked up.
  std::vector<std::string> active_run_ids;
  std::string checked_at;
  std::optional<std::string> last_error;
};

struct ProviderInstallOutputLine {
  ProviderInstallOutputStream stream = ProviderInstallOutputStream::status;
  std::string text;
  std::string created_at;
};

// The whole state of a run at one moment, including its output lines, so a later record can
// replace an earlier one without merging. The enum defaults only give a fresh object defined
// values; read_run_record requires these members and overwrites them.
struct ProviderInstallRunRecord {
  std::string run_id;
  ExternalProviderId provider = ExternalProviderId::codex_cli;
  ProviderInstallMethodId method_id = ProviderInstallMethodId::native;
  ProviderInstallRunStatus status = ProviderInstallRunStatus::queued;
  ProviderInstallPhase phase = ProviderInstallPhase::preparing;
  std::optional<std::string> command_preview;
  std::vector<ProviderInstallOutputLine> output_lines;
  std::string started_at;
  std::optional<std::string> completed_at;
  // Absent is different from 0: no exit code was given, as opposed to a command that ended with
  // code 0.
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> final_message;
  std::optional<std::string> repair_action;
};

// Both readers return either a complete record or an error, never a partly filled one.
std::expected<ProviderInstallStatus, json::ReadError> read_install_status(const json::Value& value);
std::expected<ProviderInstallRunRecord, json::ReadError> read_run_record(const json::Value& value);
// The full shape: optional members without a value are written as null.
json::Value to_json(const ProviderInstallStatus& status);
json::Value to_json(const ProviderInstallRunRecord& run);

// A run id from the page. Any text that stays one path segment is forwarded; an empty or dot
// id would name another route and is refused as an invalid argument.
class RunId {
 public:
  // Returns nothing for text that cannot stand as one path segment.
  static std::optional<RunId> of(std::string id);
  // Reads the named argument of a command call and turns a refusal by of into an error text for
  // the page.
  static std::expected<RunId, std::string> from_call(const command_binding::Call& call,
                                                     std::string_view name);
  const std::string& text() const { return text_; }

 private:
  // Private, so new ids have to come through of; run_path relies on that check having been made.
  explicit RunId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The built-in install guide of each command line; only that exact link is ever opened.
std::string_view install_docs_url(ExternalProviderId provider);

std::expected<ProviderInstallStatus, std::string> get_provider_install_status(
    const sidecar::SidecarSupervisor& supervisor);
// Compares docs_url with the built-in link before anything is opened, and returns JSON null on
// success.
std::expected<json::Value, std::string> open_provider_install_docs(platform::Opener& opener,
                                                                   ExternalProviderId provider,
                                                                   std::string docs_url);
// Returns the record of the new run without waiting for the install to end; follow it with
// get_provider_install_run.
std::expected<ProviderInstallRunRecord, std::string> launch_provider_install(
    const sidecar::SidecarSupervisor& supervisor, ExternalProviderId provider,
    ProviderInstallMethodId method_id);
std::expected<ProviderInstallRunRecord, std::string> get_provider_install_run(
    const sidecar::SidecarSupervisor& supervisor, RunId run_id);
std::expected<ProviderInstallRunRecord, std::string> cancel_provider_install(
    const sidecar::SidecarSupervisor& supervisor, RunId run_id);

// The command table of this feature; the span does not own its entries.
std::span<const command_binding::Binding> bindings();

}  // namespace caldermoss::provider_install
