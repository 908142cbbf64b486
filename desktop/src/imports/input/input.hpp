#pragma once

// The one reader of import command arguments. Every reading failure, a raw body included, is the
// single text kImportInputNotAccepted: the reader's own words never reach the page.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "framework/invoke.hpp"
#include "imports/types/operation.hpp"
#include "imports/types/records_json.hpp"
#include "json/strict_json.hpp"
#include "named_enum/named_enum.hpp"

namespace caldermoss::imports::input {

using types::kImportInputNotAccepted;

enum class SourceKind : std::uint8_t { github, local_git, local_folder };
inline constexpr auto kSourceKindNames =
    named_enum::name_table<SourceKind::local_folder>({"github", "local_git", "local_folder"});
constexpr const auto& enum_names(SourceKind) {
  return kSourceKindNames;
}

enum class FollowUpKind : std::uint8_t { plan_change, execute_change, repair_baseline };
inline constexpr auto kFollowUpKindNames = named_enum::name_table<FollowUpKind::repair_baseline>(
    {"plan_change", "execute_change", "repair_baseline"});
constexpr const auto& enum_names(FollowUpKind) {
  return kFollowUpKindNames;
}

struct ImportRef {
  std::string import_ref;
  bool valid() const;
};

struct FollowUp {
  FollowUpKind kind = FollowUpKind::plan_change;
  std::string goal;
};

struct RequestInput {
  std::optional<SourceKind> source_kind;
  std::optional<std::string> github_locator;
  std::optional<std::string> project_label;
  std::optional<FollowUp> follow_up;
};

struct NativeRequest {
  RequestInput input;
  std::string operation_id;
  bool valid() const;
};

// No members at all.
struct Empty {};

// A follow-up goal: visible, at most 2000 characters, no control character at all.
bool valid_goal(std::string_view goal);

// The record from a JSON argument with the record's own rules; the text on any failure.
template <types::Form F>
std::expected<typename F::type, std::string> decode(const platform::Payload& payload) {
  if (payload.is_raw() || payload.value() == nullptr)
    return std::unexpected(std::string(kImportInputNotAccepted));
  auto record = F::read(*payload.value());
  if (!record)
    return std::unexpected(std::string(kImportInputNotAccepted));
  return std::move(*record);
}

// The same reader for commands that take their whole body; Empty gives nothing back.
inline std::expected<void, std::string> decode_empty(const platform::Payload& payload);

CALDERMOSS_IMPORT_FORM(ImportRefForm, ImportRef);
CALDERMOSS_IMPORT_FORM(FollowUpForm, FollowUp);
CALDERMOSS_IMPORT_FORM(RequestInputForm, RequestInput);
CALDERMOSS_IMPORT_FORM(NativeRequestForm, NativeRequest);
CALDERMOSS_IMPORT_FORM(EmptyForm, Empty);

inline std::expected<void, std::string> decode_empty(const platform::Payload& payload) {
  auto read = decode<EmptyForm>(payload);
  if (!read)
    return std::unexpected(std::move(read.error()));
  return {};
}
}  // namespace caldermoss::imports::input
