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
// Free-form members are forwarded untouched but written anew, every object's members sorted by
// name. A name given twice is refused in the records themselves; inside a free-form value the
// last one counts.
//
// Writing: every member in its record's order, absent optional ones as null.
//
// For the sources of the view modules: it needs the whole JSON library.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "result/try.hpp"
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

// ---- reading ----

template <class T>
using Read = std::expected<T, json::ReadError>;
using json::ObjectReader;

// The value as a record: an object whose unknown members are skipped.
Read<ObjectReader> record_of(const json::Value& value);

Read<std::uint32_t> count(ObjectReader& r, std::string_view name);
Read<std::vector<std::string>> texts(ObjectReader& r, std::string_view name);

template <named_enum::NamedEnum E>
Read<E> as_choice(const json::Value& value, const std::string& path) {
  CALDERMOSS_TRY(text, json::as_string(value, path));
  if (auto e = named_enum::from_string<E>(text))
    return *e;
  return std::unexpected(json::ReadError::invalid(path, "not a known value"));
}

template <named_enum::NamedEnum E>
Read<E> choice(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(value, r.value(name));
  return as_choice<E>(*value, r.member_path(name));
}

template <named_enum::NamedEnum E>
Read<std::optional<E>> optional_choice(ObjectReader& r, std::string_view name) {
  const json::Value* value = r.optional_value(name);
  if (value == nullptr || value->is_null())
    return std::optional<E>{};
  CALDERMOSS_TRY(e, as_choice<E>(*value, r.member_path(name)));
  return std::optional<E>{e};
}

template <named_enum::NamedEnum E>
Read<std::vector<E>> choices(ObjectReader& r, std::string_view name) {
  CALDERMOSS_TRY(list, r.array(name));
  std::vector<E> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    CALDERMOSS_TRY(e, as_choice<E>(list[i], list.element_path(i)));
    out.push_back(e);
  }
  return out;
}

// A list of records, each read by `read(ObjectReader&)`; one bad element fails the list.
template <class F>
auto records(ObjectReader& r, std::string_view name, F&& read)
    -> Read<std::vector<typename std::invoke_result_t<F&, ObjectReader&>::value_type>> {
  using T = typename std::invoke_result_t<F&, ObjectReader&>::value_type;
  CALDERMOSS_TRY(list, r.array(name));
  std::vector<T> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    CALDERMOSS_TRY(element, list.object(i));
    CALDERMOSS_TRY(record, read(element));
    out.push_back(std::move(record));
  }
  return out;
}

Read<AgentBundleValidationError> read_validation_error(ObjectReader& r);
Read<OutputContract> read_output_contract(ObjectReader& r);
Read<OutputContract> output_contract(ObjectReader& r, std::string_view name);

// The free-form members a reader took, so that a name repeated inside one of them can be told
// from a name repeated in the record itself.
class FreeForms {
 public:
  Read<std::optional<json::Value>> take(ObjectReader& r, std::string_view name);
  // Whether every repeat lies inside a value taken here.
  bool hold(const json::Value& root, const std::vector<json::Position>& repeats) const;

 private:
  std::vector<const json::Value*> taken_;
};

namespace detail {
std::optional<std::string> get_with_free_forms(
    const sidecar::SidecarSupervisor& supervisor, std::string_view path,
    const std::function<bool(const json::Value&, FreeForms&)>& read);
}  // namespace detail

// GET `path` and read the reply with `read(const json::Value&, FreeForms&)`: the loopback texts
// for every failure, the unreadable-reply text for a record that does not read.
template <class T, class F>
std::expected<T, std::string> get_with_free_forms(const sidecar::SidecarSupervisor& supervisor,
                                                  std::string_view path, F&& read) {
  std::optional<T> record;
  auto failure =
      detail::get_with_free_forms(supervisor, path, [&](const json::Value& value, FreeForms& free) {
        auto r = read(value, free);
        if (!r)
          return false;
        record.emplace(std::move(*r));
        return true;
      });
  if (failure)
    return std::unexpected(std::move(*failure));
  return std::move(*record);
}

// ---- writing ----

json::Value nullable(const std::optional<std::string>& text);

template <named_enum::NamedEnum E>
json::Value name_of(E value) {
  return std::string(named_enum::to_string(value));
}

template <named_enum::NamedEnum E>
json::Value nullable(const std::optional<E>& value) {
  return value ? name_of(*value) : json::Value(nullptr);
}

template <named_enum::NamedEnum E>
json::Value names_of(const std::vector<E>& values) {
  json::Value out = json::Value::array();
  for (const E value : values)
    out.push_back(name_of(value));
  return out;
}

json::Value texts_of(const std::vector<std::string>& values);

// A free-form value as the page gets it: objects' members sorted by name; null when absent.
json::Value free_form(const std::optional<json::Value>& value);
json::Value free_form(const json::Value& value);

json::Value to_json(const AgentBundleValidationError& error);
json::Value to_json(const OutputContract& contract);

template <class T>
json::Value list_of(const std::vector<T>& records) {
  json::Value out = json::Value::array();
  for (const auto& record : records)
    out.push_back(to_json(record));
  return out;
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
