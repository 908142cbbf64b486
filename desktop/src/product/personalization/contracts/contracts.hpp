/*
 * Defines the personalization data as plain value types, with functions that turn them into JSON
 * and read them back. The enumerations carry a name table and an enum_names overload that tie each
 * value to its JSON text. Views and previews are checked in two steps: a read function decodes the
 * JSON or returns a ReadError, and validate takes the decoded record and gives it back or an error
 * text. Change events arrive as a line of text and are parsed in one step, while a save request is
 * built from the JSON argument of a page's command.
 */
#pragma once

// The personalization records that cross to the agent service and to the page. Every record is
// read strictly: a member it does not list rejects it whole, so a newer agent service cannot slip
// a field past the page unchecked.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"
#include "product/onboarding/user_profile/user_profile.hpp"

namespace caldermoss::personalization::contracts {

using onboarding::user_profile::TechnicalComfort;
using onboarding::user_profile::UserProfileStatus;

enum class PreferenceProvider : std::uint8_t { codex_cli, claude_code_cli };
// The names stand in enumerator order and the last enumerator is the template argument, so a new
// provider means changing the enumeration, the argument and the list together.
inline constexpr auto kPreferenceProviderNames =
    named_enum::name_table<PreferenceProvider::claude_code_cli>({"codex_cli", "claude_code_cli"});
// The parameter has no name because only its type matters: it selects this overload among the
// enum_names functions. The table is an inline constant, so the returned reference stays valid for
// the whole run.
constexpr const auto& enum_names(PreferenceProvider) {
  return kPreferenceProviderNames;
}

enum class MemoryOrigin : std::uint8_t { manual, imported, learned };
inline constexpr auto kMemoryOriginNames =
    named_enum::name_table<MemoryOrigin::learned>({"manual", "imported", "learned"});
constexpr const auto& enum_names(MemoryOrigin) {
  return kMemoryOriginNames;
}

enum class SourceKind : std::uint8_t { instructions, memories, selected_file };
inline constexpr auto kSourceKindNames = named_enum::name_table<SourceKind::selected_file>(
    {"instructions", "memories", "selected_file"});
constexpr const auto& enum_names(SourceKind) {
  return kSourceKindNames;
}

enum class SourceStatus : std::uint8_t { available, empty, unavailable };
inline constexpr auto kSourceStatusNames =
    named_enum::name_table<SourceStatus::unavailable>({"available", "empty", "unavailable"});
constexpr const auto& enum_names(SourceStatus) {
  return kSourceStatusNames;
}

// With a single enumerator, a PendingProposal that has an action can only ask for a removal; any
// other proposal has to leave the action absent.
enum class ProposalAction : std::uint8_t { remove };
inline constexpr auto kProposalActionNames =
    named_enum::name_table<ProposalAction::remove>({"remove"});
constexpr const auto& enum_names(ProposalAction) {
  return kProposalActionNames;
}

// applied has the value zero, so a value-initialized Settlement already reads as applied. Code
// that builds one must set the status itself.
enum class SettlementStatus : std::uint8_t { applied, pending, failed };
inline constexpr auto kSettlementStatusNames =
    named_enum::name_table<SettlementStatus::failed>({"applied", "pending", "failed"});
constexpr const auto& enum_names(SettlementStatus) {
  return kSettlementStatusNames;
}

enum class ChangeKind : std::uint8_t { saved, learned, removed, proposed };
inline constexpr auto kChangeKindNames =
    named_enum::name_table<ChangeKind::proposed>({"saved", "learned", "removed", "proposed"});
constexpr const auto& enum_names(ChangeKind) {
  return kChangeKindNames;
}

// 1 to 128 bytes of ASCII letters, digits, "_" and "-".
bool valid_id(std::string_view id);
// Empty or only Unicode white space.
bool blank(std::string_view text);

// Each field is optional, so an absent value stays distinct from an empty string.
struct Profile {
  std::optional<std::string> preferred_name;
  std::optional<std::string> about;
  std::optional<std::string> preferred_language;
  std::optional<TechnicalComfort> technical_comfort;
  std::optional<std::string> updated_at;
  bool operator==(const Profile&) const = default;
};

struct Memory {
  std::string id;
  std::string text;
  MemoryOrigin source{};
  // Optional here, while PreferenceSource and PreferencePreview must name a provider.
  std::optional<PreferenceProvider> provider;
  std::string created_at;
  std::string updated_at;
  bool operator==(const Memory&) const = default;
};

struct PendingProposal {
  std::string proposal_id;
  std::string text;
  std::string created_at;
  std::string expires_at;
  std::optional<ProposalAction> action;
  std::optional<std::string> memory_id;
  bool operator==(const PendingProposal&) const = default;
};

// Both counts start at zero, so a zero can't show whether it was set. The view tells that apart by
// leaving the whole record absent.
struct Impact {
  std::uint64_t active_voice_count = 0;
  std::uint64_t personalized_task_count = 0;
  bool operator==(const Impact&) const = default;
};

struct Settlement {
  SettlementStatus status{};
  std::uint64_t active_voice_count = 0;
  std::uint64_t paused_task_count = 0;
  bool operator==(const Settlement&) const = default;
};

inline constexpr std::string_view kUnexpectedViewText =
    "Caldermoss received an unexpected personalization response. Try again.";

struct PersonalizationView {
  UserProfileStatus status{};
  Profile profile;
  bool use_saved_personalization = false;
  bool learn_new_memories = false;
  std::optional<std::string> decision_at;
  std::uint64_t revision = 0;
  std::uint64_t epoch = 0;
  std::vector<Memory> memories;
  // For these optional lists, absent and empty are different values, and operator== treats them as
  // unequal. The plain memories list above has only the empty state.
  std::optional<std::vector<std::string>> voice_memories;
  std::optional<std::vector<PendingProposal>> pending_memory_proposals;
  std::optional<Impact> impact;
  std::optional<Settlement> settlement;
  // Compares the counters and the list order too: views that differ only in revision 4 against 5,
  // or hold the same memories in another order, are not equal.
  bool operator==(const PersonalizationView&) const = default;

  // The view unchanged, or kUnexpectedViewText.
  static std::expected<PersonalizationView, std::string> validate(PersonalizationView view);
};

std::expected<PersonalizationView, json::ReadError> read_view(const json::Value& value);
json::Value to_json(const PersonalizationView& view);

struct ChangeEvent {
  std::string type;
  std::uint64_t revision = 0;
  std::uint64_t epoch = 0;
  ChangeKind kind{};
  std::optional<std::string> memory_id;
  std::optional<std::string> proposal_id;
  bool operator==(const ChangeEvent&) const = default;
};
// ChangeDelivery compares a line's type with this text to decide whether the line is its own.
// Lines of another type are passed over as not_mine, so the text must match what the agent service
// writes.
inline constexpr std::string_view kChangeType = "personalization.changed";
// The accepted change, or nothing when the line breaks any rule.
std::optional<ChangeEvent> parse_personalization_change(std::string_view line);
// Builds the payload that ChangeDelivery::deliver emits to the windows, from the parsed event and
// not from the raw line.
json::Value to_json(const ChangeEvent& event);

// Comes from discovery as an element of an array, and from a picked file as a single object. Both
// go through read_source and to_json.
struct PreferenceSource {
  std::string source_id;
  PreferenceProvider provider{};
  std::string label;
  SourceKind kind{};
  SourceStatus status{};
  bool operator==(const PreferenceSource&) const = default;
};
// The import functions drop the ReadError and return their general invalid-response text instead.
std::expected<PreferenceSource, json::ReadError> read_source(const json::Value& value);
json::Value to_json(const PreferenceSource& source);

struct Candidate {
  std::string candidate_id;
  std::string text;
  std::string source_label;
  bool operator==(const Candidate&) const = default;
};

inline constexpr std::string_view kUnexpectedPreviewText =
    "Caldermoss received an unexpected preference preview. Try again.";

// The preview_id is what close_preference_preview sends back to the agent service.
struct PreferencePreview {
  std::string preview_id;
  PreferenceProvider provider{};
  std::vector<Candidate> candidates;
  bool limited = false;
  bool operator==(const PreferencePreview&) const = default;

  // Takes the preview by value and returns it, so the caller moves it in and goes on with the
  // result. preview_preference_source calls this after read_preview has decoded the reply.
  static std::expected<PreferencePreview, std::string> validate(PreferencePreview preview);
};
std::expected<PreferencePreview, json::ReadError> read_preview(const json::Value& value);
json::Value to_json(const PreferencePreview& preview);

// ---- what the page sends ----

struct ProfilePatch {
  // Unlike Profile, the patch has no updated_at, and technical_comfort is not yet limited to the
  // TechnicalComfort values.
  std::optional<std::string> preferred_name;
  std::optional<std::string> about;
  std::optional<std::string> preferred_language;
  std::optional<std::string> technical_comfort;  // free text here
};

// Only text is required by the type. A draft has no origin, provider or time stamps, so the page
// can't state them through it.
struct MemoryDraft {
  std::optional<std::string> id;
  std::string text;
  std::optional<std::string> import_candidate_id;
  std::optional<std::string> voice_proposal_id;
};

struct SavePersonalizationRequest {
  // As wide as PersonalizationView::revision, so a revision taken from a view fits without loss.
  std::uint64_t expected_revision = 0;
  bool use_saved_personalization = false;
  bool learn_new_memories = false;
  // No patch at all and a patch whose fields are all absent are different values here.
  std::optional<ProfilePatch> profile;
  std::vector<MemoryDraft> memories;
  std::optional<bool> replace_unreadable;

  static std::expected<SavePersonalizationRequest, std::string> from_json_arg(
      const json::Value& value);
};
json::Value to_json(const SavePersonalizationRequest& request);

}  // namespace caldermoss::personalization::contracts
