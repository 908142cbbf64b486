#pragma once

// The planning assistant's threads and turns as the agent service describes them. The native side
// only checks their shape and hands them on: unknown members are dropped, absent optional members
// are written in one fixed form, and members come in declaration order.

#include <cstdint>
#include <expected>
// Holds JSON values by value, so the whole type is needed here.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::planning_chat::pm_chat {

enum class PmChatProvider : std::uint8_t { local_preview, codex_cli, claude_code_cli };
inline constexpr auto kPmChatProviderNames =
    named_enum::name_table<PmChatProvider::claude_code_cli>(
        {"local_preview", "codex_cli", "claude_code_cli"});
constexpr const auto& enum_names(PmChatProvider) {
  return kPmChatProviderNames;
}

enum class PmChatThreadStatus : std::uint8_t { active, read_only };
inline constexpr auto kPmChatThreadStatusNames =
    named_enum::name_table<PmChatThreadStatus::read_only>({"active", "read_only"});
constexpr const auto& enum_names(PmChatThreadStatus) {
  return kPmChatThreadStatusNames;
}

enum class PmChatTitleSource : std::uint8_t { preserved, fallback, generated };
inline constexpr auto kPmChatTitleSourceNames =
    named_enum::name_table<PmChatTitleSource::generated>({"preserved", "fallback", "generated"});
constexpr const auto& enum_names(PmChatTitleSource) {
  return kPmChatTitleSourceNames;
}

enum class PmChatTurnRole : std::uint8_t { user, assistant, tool };
inline constexpr auto kPmChatTurnRoleNames =
    named_enum::name_table<PmChatTurnRole::tool>({"user", "assistant", "tool"});
constexpr const auto& enum_names(PmChatTurnRole) {
  return kPmChatTurnRoleNames;
}

enum class PmChatTurnStatus : std::uint8_t { streaming, completed, failed, canceled };
inline constexpr auto kPmChatTurnStatusNames = named_enum::name_table<PmChatTurnStatus::canceled>(
    {"streaming", "completed", "failed", "canceled"});
constexpr const auto& enum_names(PmChatTurnStatus) {
  return kPmChatTurnStatusNames;
}

// The stored choice of provider; "automatic" is no provider, and the preview engine no choice.
enum class PmChatProviderPreference : std::uint8_t { automatic, codex_cli, claude_code_cli };
inline constexpr auto kPmChatProviderPreferenceNames =
    named_enum::name_table<PmChatProviderPreference::claude_code_cli>(
        {"automatic", "codex_cli", "claude_code_cli"});
constexpr const auto& enum_names(PmChatProviderPreference) {
  return kPmChatProviderPreferenceNames;
}

struct PmChatThreadSummary {
  std::string thread_id;
  std::string title;
  std::optional<PmChatTitleSource> title_source;
  PmChatProvider provider = PmChatProvider::local_preview;
  std::optional<std::string> provider_session_id;
  std::optional<std::string> model_id;
  std::optional<std::string> project_id;
  std::optional<std::string> project_name;
  PmChatThreadStatus status = PmChatThreadStatus::active;
  std::uint32_t turn_count = 0;
  std::optional<std::string> last_turn_at;
  std::string created_at;
  std::string updated_at;
};

struct PmChatTurnRecord {
  std::string turn_id;
  std::string thread_id;
  std::uint32_t sequence = 0;
  PmChatTurnRole role = PmChatTurnRole::user;
  PmChatTurnStatus status = PmChatTurnStatus::streaming;
  std::string body;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_summary;
  json::Value metadata;  // the agent service's, passed on as read (null included)
  std::string created_at;
};

// The summary's members stand at the top level of a detail, beside its own.
struct PmChatThreadDetail {
  PmChatThreadSummary summary;
  std::vector<PmChatTurnRecord> turns;
  std::optional<bool> has_older_turns;
  std::optional<bool> has_running_turn;
};

struct PmChatThreadListResult {
  std::vector<PmChatThreadSummary> threads;
};

// The user's look at a provider's limit incidents before trying it once anyway.
struct ReviewedProviderIncident {
  std::string id;
  std::uint32_t version = 0;
};
struct ProviderTryOnceReview {
  std::uint32_t connection_revision = 0;
  std::string model_id;
  std::vector<ReviewedProviderIncident> incidents;
};

// One of the listed names exactly; any other string fails with the accepted list.
template <named_enum::NamedEnum E>
std::expected<E, json::ReadError> read_name(const json::Value& value, std::string_view path);
// The kind of a described member that holds one of the names (see json/record.hpp).
template <named_enum::NamedEnum E>
struct Named {
  using type = E;
  static std::expected<E, json::ReadError> read(const json::Value& value,
                                                std::string_view path = {}) {
    return read_name<E>(value, path);
  }
  static void write(E e, json::Value& out) { out = std::string(named_enum::to_string(e)); }
};

// Readers of agent-service records: unknown members are skipped. A member given twice is refused
// by the parser that produced `value`.
std::expected<PmChatThreadSummary, json::ReadError> read_thread_summary(const json::Value& value);
std::expected<PmChatTurnRecord, json::ReadError> read_turn(const json::Value& value);
// The members a turn is read from; inside its `metadata` a name may repeat.
bool is_turn_member(std::string_view name);
std::expected<PmChatThreadDetail, json::ReadError> read_thread_detail(const json::Value& value);
std::expected<PmChatThreadListResult, json::ReadError> read_thread_list(const json::Value& value);
// The page's record: exactly its members, nothing else.
std::expected<ProviderTryOnceReview, json::ReadError> read_try_once_review(
    const json::Value& value);

// The text, or null when there is none.
json::Value optional_text(const std::optional<std::string>& text);

json::Value to_json(const PmChatThreadSummary& summary);
json::Value to_json(const PmChatTurnRecord& turn);
json::Value to_json(const PmChatThreadDetail& detail);
json::Value to_json(const PmChatThreadListResult& list);
json::Value to_json(const ProviderTryOnceReview& review);

namespace detail {
json::ReadError not_one_of(std::string_view path, std::span<const std::string_view> names);
}

template <named_enum::NamedEnum E>
std::expected<E, json::ReadError> read_name(const json::Value& value, std::string_view path) {
  auto text = json::as_string(value, path);
  if (!text)
    return std::unexpected(std::move(text.error()));
  if (auto e = named_enum::from_string<E>(*text))
    return *e;
  return std::unexpected(detail::not_one_of(path, enum_names(E{})));
}

}  // namespace caldermoss::planning_chat::pm_chat
