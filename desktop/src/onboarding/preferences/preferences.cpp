/*
 * Converts onboarding preferences, and the updates that change them, between JSON and typed
 * values. Reading preferences skips unknown members, while an update from the page is refused if
 * it has one. Empty optionals also differ by direction: in the preferences they are written as
 * null, apart from the mobile platform choice, while in an update or a save request they are left
 * out, so that "not mentioned" stays apart from a value.
 */
#include "onboarding/preferences/preferences.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "project_tasks/record_forms/record_forms.hpp"
#include "result/try.hpp"

namespace caldermoss::onboarding::preferences {
namespace {

namespace forms = project_tasks::record_forms;

// Keeps order and repeats. An empty vector gives [], never null.
template <class E>
json::Value names_of(const std::vector<E>& values) {
  json::Value out = json::Value::array();
  for (E value : values)
    out.push_back(std::string(named_enum::to_string(value)));
  return out;
}

template <class T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

template <class E>
json::Value name_or_null(const std::optional<E>& value) {
  return value ? json::Value(std::string(named_enum::to_string(*value))) : json::Value(nullptr);
}

// Gives read_enum the shape of a per-element reader, so it can be handed to the list readers
// below.
template <class E>
std::expected<E, json::ReadError> element(const json::Value& value, std::string_view path) {
  return forms::read_enum<E>(value, path);
}

// A list member that may be absent or null (none), else a list of names.
template <class E>
std::expected<std::optional<std::vector<E>>, json::ReadError> optional_names(
    json::ObjectReader& r, std::string_view name) {
  const json::Value* v = r.optional_value(name);
  if (v == nullptr || v->is_null())
    return std::optional<std::vector<E>>{};
  // An empty list counts as given: [] yields an optional that holds an empty vector, while absent
  // and null yield an empty optional. The writers below rely on that difference.
  CALDERMOSS_TRY(list, forms::read_list<E>(*v, r.member_path(name), element<E>));
  return std::optional<std::vector<E>>{std::move(list)};
}

std::expected<WizardState, json::ReadError> read_wizard(json::ObjectReader& r) {
  WizardState wizard;
  CALDERMOSS_TRY_ASSIGN(wizard.completed_version,
                        r.optional_integer<std::uint32_t>("completedVersion"));
  CALDERMOSS_TRY_ASSIGN(wizard.completed_at, r.optional_string("completedAt"));
  CALDERMOSS_TRY_ASSIGN(wizard.completion_source,
                        forms::optional_enum_member<CompletionSource>(r, "completionSource"));
  CALDERMOSS_TRY_ASSIGN(wizard.deferred_step_ids,
                        forms::list_member<DeferralId>(r, "deferredStepIds", element<DeferralId>));
  CALDERMOSS_TRY_ASSIGN(wizard.coding_agent_choice,
                        optional_names<ExternalProviderId>(r, "codingAgentChoice"));
  CALDERMOSS_TRY_ASSIGN(
      wizard.mobile_platform_choice,
      forms::optional_enum_member<MobilePlatformChoice>(r, "mobilePlatformChoice"));
  return wizard;
}

json::Value wizard_json(const WizardState& wizard) {
  json::Value out = json::Value::object();
  out["completedVersion"] = or_null(wizard.completed_version);
  out["completedAt"] = or_null(wizard.completed_at);
  out["completionSource"] = name_or_null(wizard.completion_source);
  out["deferredStepIds"] = names_of(wizard.deferred_step_ids);
  // Null means no choice is recorded; [] means a choice of no agents.
  out["codingAgentChoice"] =
      wizard.coding_agent_choice ? names_of(*wizard.coding_agent_choice) : json::Value(nullptr);
  // Left out rather than null: the page tells "not chosen yet" by its absence.
  if (wizard.mobile_platform_choice)
    out["mobilePlatformChoice"] = named_enum::to_string(*wizard.mobile_platform_choice);
  return out;
}

// Serves both the check for unknown members and the text that lists the allowed ones. A new update
// member must be added here as well as in the read below, or it is refused before it is read.
constexpr std::array<std::string_view, 4> kUpdateMembers = {
    "complete", "deferredStepIds", "codingAgentChoice", "mobilePlatformChoice"};

}  // namespace

std::expected<OnboardingPreferences, json::ReadError> read_preferences(const json::Value& value) {
  CALDERMOSS_TRY(r, json::ObjectReader::over(value, json::UnknownMembers::ignore));
  OnboardingPreferences out;
  CALDERMOSS_TRY_ASSIGN(out.status, forms::enum_member<PreferencesStatus>(r, "status"));
  CALDERMOSS_TRY_ASSIGN(out.last_error, r.optional_string("lastError"));
  CALDERMOSS_TRY_ASSIGN(out.skipped_item_ids, forms::strings_member(r, "skippedItemIds"));
  CALDERMOSS_TRY_ASSIGN(out.degraded_mode_entered_at, r.optional_string("degradedModeEnteredAt"));
  CALDERMOSS_TRY_ASSIGN(out.updated_at, r.optional_string("updatedAt"));
  // The wizard's members sit in an object of their own, so read_wizard works on a reader for that
  // object and not on the outer one.
  CALDERMOSS_TRY(wizard, r.object("wizard"));
  CALDERMOSS_TRY_ASSIGN(out.wizard, read_wizard(wizard));
  return out;
}

json::Value to_json(const OnboardingPreferences& preferences) {
  json::Value out = json::Value::object();
  out["status"] = named_enum::to_string(preferences.status);
  out["lastError"] = or_null(preferences.last_error);
  out["skippedItemIds"] = preferences.skipped_item_ids;
  out["degradedModeEnteredAt"] = or_null(preferences.degraded_mode_entered_at);
  out["updatedAt"] = or_null(preferences.updated_at);
  out["wizard"] = wizard_json(preferences.wizard);
  return out;
}

// Sets only the status and the error text; everything else keeps the defaults of
// OnboardingPreferences.
OnboardingPreferences unavailable_preferences() {
  OnboardingPreferences out;
  out.status = PreferencesStatus::unavailable;
  out.last_error = std::string(kUnavailableText);
  return out;
}

// Null is an update that changes nothing and is written back as {}. Otherwise the checks run in
// order: an object at all, then known keys, then the values. An unknown key is therefore reported
// even when a value is wrong too.
std::expected<WizardUpdate, std::string> WizardUpdate::from_json_arg(const json::Value& value) {
  if (value.is_null())
    return WizardUpdate{};
  // Must come before the loop, which needs an object to take its keys from.
  auto r = json::ObjectReader::over(value, json::UnknownMembers::reject);
  if (!r)
    return std::unexpected(std::string("invalid type: expected struct OnboardingWizardUpdate"));
  // Names the first unknown key and the allowed ones: {"done": true} gives "unknown field `done`,
  // expected one of `complete`, `deferredStepIds`, `codingAgentChoice`, `mobilePlatformChoice`".
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (std::string_view name : kUpdateMembers)
      known = known || key == name;
    if (!known) {
      return std::unexpected(fmt::format("unknown field `{}`, expected one of `{}`", key,
                                         fmt::join(kUpdateMembers, "`, `")));
    }
  }
  // The lambda gives the CALDERMOSS_TRY macros a function that returns ReadError to leave from, so
  // that every failure meets at one place and is turned into text there.
  auto read = [&]() -> std::expected<WizardUpdate, json::ReadError> {
    WizardUpdate update;
    CALDERMOSS_TRY_ASSIGN(update.complete, r->optional_boolean("complete"));
    CALDERMOSS_TRY_ASSIGN(update.deferred_step_ids,
                          optional_names<DeferralId>(*r, "deferredStepIds"));
    CALDERMOSS_TRY_ASSIGN(update.coding_agent_choice,
                          optional_names<ExternalProviderId>(*r, "codingAgentChoice"));
    CALDERMOSS_TRY_ASSIGN(
        update.mobile_platform_choice,
        forms::optional_enum_member<MobilePlatformChoice>(*r, "mobilePlatformChoice"));
    CALDERMOSS_CHECK(r->finish());
    return update;
  }();
  // Puts the member's path before the message, so the text says which value was wrong.
  if (!read)
    return std::unexpected(fmt::format("{}: {}", read.error().path, read.error().message));
  return std::move(*read);
}

// Writes only what is set: complete = false goes out as false, and an empty list as []. A null in
// the page's argument was read as not given, so it does not come back out.
json::Value to_json(const WizardUpdate& update) {
  json::Value out = json::Value::object();
  if (update.complete)
    out["complete"] = *update.complete;
  if (update.deferred_step_ids)
    out["deferredStepIds"] = names_of(*update.deferred_step_ids);
  if (update.coding_agent_choice)
    out["codingAgentChoice"] = names_of(*update.coding_agent_choice);
  if (update.mobile_platform_choice)
    out["mobilePlatformChoice"] = named_enum::to_string(*update.mobile_platform_choice);
  return out;
}

// A wizard update that is present but has nothing set is still written, as "wizard": {}. Only a
// request without one leaves the member out.
json::Value to_json(const SavePreferencesRequest& request) {
  json::Value out = json::Value::object();
  if (request.skipped_item_ids)
    out["skippedItemIds"] = *request.skipped_item_ids;
  if (request.degraded_mode)
    out["degradedMode"] = *request.degraded_mode;
  if (request.wizard)
    out["wizard"] = to_json(*request.wizard);
  return out;
}

}  // namespace caldermoss::onboarding::preferences
