#pragma once

// What the agent service's views of its instruction bundles, skills, migration audit, prompt
// renderer and run-context materializer share: their enumerations, two small records, and one
// way of reading and writing them.
//
// Reading: the reply is one JSON object; names matched exactly, unknown members skipped and lost,
// missing and null alike for optional members, never null for required ones. Enumerations match
// case included; counts are JSON integers from 0 to 2^32 - 1. Nothing else is checked: counts
// are not compared with lists, paths and times are taken as they come.
//
// Free-form members are passed on unread, every object's members sorted by name. A name given twice
// is refused in the records themselves; inside a free-form value, and in members a record skips,
// the last one counts.
//
// Writing: every member in its record's order, absent optional ones as null.
//
// For the sources of the view modules: it needs the whole JSON library.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/http/supervisor_http.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::agent_bundles::shared_values {

enum class BundleStatusKind : std::uint8_t { ready, unavailable, validation_failed };
inline constexpr auto kBundleStatusKindNames =
    named_enum::name_table<BundleStatusKind::validation_failed>(
        {"ready", "unavailable", "validation_failed"});
constexpr const auto& enum_names(BundleStatusKind) {
  return kBundleStatusKindNames;
}

enum class LocalAgentTarget : std::uint8_t { codex_cli, claude_code_cli, openai_realtime_voice };
inline constexpr auto kLocalAgentTargetNames =
    named_enum::name_table<LocalAgentTarget::openai_realtime_voice>(
        {"codex_cli", "claude_code_cli", "openai_realtime_voice"});
constexpr const auto& enum_names(LocalAgentTarget) {
  return kLocalAgentTargetNames;
}

// The two coding-agent command lines only: the voice agent is no prompt provider.
enum class PromptProviderId : std::uint8_t { codex_cli, claude_code_cli };
inline constexpr auto kPromptProviderIdNames =
    named_enum::name_table<PromptProviderId::claude_code_cli>({"codex_cli", "claude_code_cli"});
constexpr const auto& enum_names(PromptProviderId) {
  return kPromptProviderIdNames;
}

enum class AgentBundleProfile : std::uint8_t { cli_agent, voice_realtime };
inline constexpr auto kAgentBundleProfileNames =
    named_enum::name_table<AgentBundleProfile::voice_realtime>({"cli_agent", "voice_realtime"});
constexpr const auto& enum_names(AgentBundleProfile) {
  return kAgentBundleProfileNames;
}

enum class MigrationClassification : std::uint8_t {
  migrated,
  redesigned,
  deferred,
  dropped,
  missing
};
inline constexpr auto kMigrationClassificationNames =
    named_enum::name_table<MigrationClassification::missing>(
        {"migrated", "redesigned", "deferred", "dropped", "missing"});
constexpr const auto& enum_names(MigrationClassification) {
  return kMigrationClassificationNames;
}

enum class LegacyAgentSourceType : std::uint8_t { openai_sdk, livekit_chat, livekit_voice };
inline constexpr auto kLegacyAgentSourceTypeNames =
    named_enum::name_table<LegacyAgentSourceType::livekit_voice>(
        {"openai_sdk", "livekit_chat", "livekit_voice"});
constexpr const auto& enum_names(LegacyAgentSourceType) {
  return kLegacyAgentSourceTypeNames;
}

enum class OutputContractKind : std::uint8_t {
  final_tool_call,
  conversation,
  voice_session,
  unstructured
};
inline constexpr auto kOutputContractKindNames =
    named_enum::name_table<OutputContractKind::unstructured>(
        {"final_tool_call", "conversation", "voice_session", "unstructured"});
constexpr const auto& enum_names(OutputContractKind) {
  return kOutputContractKindNames;
}

// A problem the agent service found in a bundle or skill file.
struct AgentBundleValidationError {
  std::string file_path;
  std::string field_name;
  std::string message;
};

// How an agent's work ends. The tool is not tied to the kind: both are passed on as they came.
struct OutputContract {
  OutputContractKind kind = OutputContractKind::unstructured;
  std::optional<std::string> final_tool_ref;
};

// ---- reading and writing ----

template <class T>
using Read = std::expected<T, json::ReadError>;

namespace record = json::record;

inline constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

template <named_enum::NamedEnum E>
using Choice = record::Name<E, "not a known value">;
template <named_enum::NamedEnum E>
using Choices = record::List<Choice<E>>;
using Count = record::Int<std::uint32_t>;
// Passed on with every object's members sorted by name; null when absent.
using FreeForm = record::Sorted;

inline constexpr auto kValidationError = record::fields<AgentBundleValidationError>(
    kForm, record::required<record::Text>("filePath", &AgentBundleValidationError::file_path),
    record::required<record::Text>("fieldName", &AgentBundleValidationError::field_name),
    record::required<record::Text>("message", &AgentBundleValidationError::message));

inline constexpr auto kOutputContract = record::fields<OutputContract>(
    kForm, record::required<Choice<OutputContractKind>>("kind", &OutputContract::kind),
    record::or_null<record::Text>("finalToolRef", &OutputContract::final_tool_ref));

// The prompt renderer's and the run-context materializer's problems: records of their own with
// the same members.
template <class E>
constexpr auto provider_validation_error() {
  return record::fields<E>(kForm, record::required<record::Text>("bundleName", &E::bundle_name),
                           record::or_null<Choice<PromptProviderId>>("provider", &E::provider),
                           record::required<record::Text>("message", &E::message));
}

// One request to `path` (with `body` as JSON when given), its reply read with `Description`,
// whose free-form values and skipped members may repeat a name (the last one counts) while its
// records may not: the loopback texts for every failure, the unreadable-reply text for a record
// that does not read.
template <const auto& Description>
auto request_view(const sidecar::SidecarSupervisor& supervisor,
                  sidecar::loopback_client::Method method, std::string_view path,
                  const json::Value* body = nullptr)
    -> std::expected<typename std::remove_cvref_t<decltype(Description)>::record_type,
                     std::string> {
  namespace http = sidecar::supervisor_http;
  using Record = typename std::remove_cvref_t<decltype(Description)>::record_type;
  return http::detail::unlimited(http::request_records<Record>(
      supervisor, method, path, body,
      [](const json::Value& value) { return record::read(Description, value); }));
}

// The same with GET and no body.
template <const auto& Description>
auto get_view(const sidecar::SidecarSupervisor& supervisor, std::string_view path) {
  return request_view<Description>(supervisor, sidecar::loopback_client::Method::get, path);
}

// ---- the views ----

// A view read from the agent service, or its unavailable form carrying why it could not be.
template <class T>
T or_unavailable(std::expected<T, std::string> read) {
  if (read)
    return std::move(*read);
  return T::unavailable(std::move(read.error()));
}

}  // namespace caldermoss::agent_bundles::shared_values
