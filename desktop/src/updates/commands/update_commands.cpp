/*
 * Answers the update commands sent from the main window. The from_json_arg functions turn a JSON
 * argument, given as an object or as an array, into a typed input and check its shape only. Each
 * command then checks the window, next the form of an id if it takes one, and only after that
 * calls the update manager or the preferences. The outcome leaves as JSON, or as the text of an
 * error code.
 */
#include "updates/commands/update_commands.hpp"

#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "json/record.hpp"
#include "result/try.hpp"
#include "runtime/update/error/error.hpp"

namespace caldermoss::updates::update_commands {

namespace record = json::record;

namespace {

// The object forms are worded as the strict reader words them.
constexpr record::Options kObject{.array_form = false, .located = true};

// Holds the single member whatever its name is, so one reader template serves all the one-member
// inputs.
struct Text {
  std::string text;
};
template <record::Words Name>
constexpr auto kOneText =
    record::fields<Text>(kObject, record::required<record::Text>(Name.view(), &Text::text));

// The array form in from_json_arg is read by position in this same order, so the two must change
// together.
constexpr auto kSavePreferences = record::fields<SavePreferencesInput>(
    kObject, record::required<record::Bool>("autoDownload", &SavePreferencesInput::auto_download),
    record::required<record::U64>("expectedRevision", &SavePreferencesInput::expected_revision));

}  // namespace

// With the name "releaseId", both {"releaseId": "ab"} and ["ab"] give "ab". Arrays are handled by
// hand because kObject turns the reader's own array form off.
template <record::Words Name>
std::expected<std::string, std::string> one_text_member(const json::Value& value) {
  // The record may come as its one member in an array.
  if (value.is_array()) {
    if (value.size() != 1 || !value[0].is_string())
      return std::unexpected("expected the one member " + std::string(Name.view()));
    return value[0].get<std::string>();
  }
  auto read = record::read(kOneText<Name>, value);
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return std::move(read->text);
}

// The template's body is in this source file, so other files can link only against the names
// instantiated here. "token" has no use in this file and depends entirely on its line; a new name
// needs a line too.
template std::expected<std::string, std::string> one_text_member<"releaseId">(const json::Value&);
template std::expected<std::string, std::string> one_text_member<"operationId">(const json::Value&);
template std::expected<std::string, std::string> one_text_member<"token">(const json::Value&);

std::expected<ReleaseInput, std::string> ReleaseInput::from_json_arg(const json::Value& value) {
  CALDERMOSS_TRY(id, one_text_member<"releaseId">(value));
  return ReleaseInput{std::move(id)};
}

std::expected<ReadyInput, std::string> ReadyInput::from_json_arg(const json::Value& value) {
  CALDERMOSS_TRY(id, one_text_member<"operationId">(value));
  return ReadyInput{std::move(id)};
}

std::expected<SavePreferencesInput, std::string> SavePreferencesInput::from_json_arg(
    const json::Value& value) {
  if (value.is_array()) {
    // A revision is a whole number of 0 or more, however the number was written.
    if (value.size() != 2 || !value[0].is_boolean() || !value[1].is_number_integer() ||
        (!value[1].is_number_unsigned() && value[1].get<std::int64_t>() < 0))
      return std::unexpected("expected autoDownload and expectedRevision");
    // The sign test above has to come first: converted to unsigned, a revision of -1 would become
    // 18446744073709551615.
    return SavePreferencesInput{value[0].get<bool>(), value[1].get<std::uint64_t>()};
  }
  auto read = record::read(kSavePreferences, value);
  if (!read)
    return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

json::Value to_json(const InstallNotStarted&) {
  json::Value out = json::Value::object();
  out["install"] = "not_started";
  return out;
}

std::expected<void, std::string> require_main_window(const platform::Window& window) {
  if (window.label() != "main")
    return std::unexpected(std::string(kMainWindowOnly));
  return {};
}

// Release ids and operation ids share this form and this error code. Only the form is checked, so
// an operation id passed where a release id belongs gets through to the manager.
std::expected<void, std::string> require_id(std::string_view text) {
  if (text.size() != 64 || !digest::is_lower_hex(text))
    return std::unexpected(std::string(error::code(error::UpdateError::preparation_invalid)));
  return {};
}

std::expected<json::Value, std::string> get_app_update_release_notes(
    update_manager::AppUpdateManager& manager, platform::Window window, ReleaseInput input) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_CHECK(require_id(input.release_id));
  // The notes have their own to_json, and reply() has no overload for them, so the error is turned
  // into its code here.
  auto notes = manager.notes(input.release_id);
  if (!notes)
    return std::unexpected(std::string(error::code(notes.error())));
  return update_manager::to_json(*notes);
}

namespace {

// The overloads differ only in the value they take, a snapshot or a policy, and the compiler picks
// by the type the call returned.
std::expected<json::Value, std::string> reply(
    const std::expected<update_state::UpdateSnapshot, error::UpdateError>& snapshot) {
  if (!snapshot)
    return std::unexpected(std::string(error::code(snapshot.error())));
  return update_state::to_json(*snapshot);
}

std::expected<json::Value, std::string> reply(
    const std::expected<update_preferences::UpdatePolicy, error::UpdateError>& policy) {
  if (!policy)
    return std::unexpected(std::string(error::code(policy.error())));
  return update_preferences::to_json(*policy);
}

}  // namespace

std::expected<json::Value, std::string> get_app_update_status(
    update_manager::AppUpdateManager& manager, platform::Window window) {
  CALDERMOSS_CHECK(require_main_window(window));
  return reply(manager.status());
}

std::expected<json::Value, std::string> check_app_update(update_manager::AppUpdateManager& manager,
                                                         platform::Window window) {
  CALDERMOSS_CHECK(require_main_window(window));
  return reply(manager.request_check_action(false, update_manager::Action::manual_check));
}

std::expected<json::Value, std::string> download_app_update(
    update_manager::AppUpdateManager& manager, platform::Window window, ReleaseInput input) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_CHECK(require_id(input.release_id));
  return reply(manager.download(input.release_id));
}

// Takes the id of an operation, not of a release as download_app_update does.
std::expected<json::Value, std::string> cancel_app_update(update_manager::AppUpdateManager& manager,
                                                          platform::Window window,
                                                          ReadyInput input) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_CHECK(require_id(input.operation_id));
  return reply(manager.cancel(input.operation_id));
}

std::expected<json::Value, std::string> open_discovered_download(
    update_manager::AppUpdateManager& manager, platform::Window window, ReleaseInput input) {
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_CHECK(require_id(input.release_id));
  // Success carries nothing for the caller, so the answer is a JSON null.
  if (auto opened = manager.open_discovered_download(input.release_id); !opened)
    return std::unexpected(std::string(error::code(opened.error())));
  return json::Value(nullptr);
}

// The policy comes from the preferences directly; the manager is not involved.
std::expected<json::Value, std::string> get_app_update_policy(
    update_preferences::UpdatePreferences& preferences, platform::Window window) {
  CALDERMOSS_CHECK(require_main_window(window));
  return reply(preferences.view());
}

std::expected<json::Value, std::string> save_app_update_preferences(
    update_preferences::UpdatePreferences& preferences, platform::Window window,
    SavePreferencesInput input, platform::App app) {
  CALDERMOSS_CHECK(require_main_window(window));
  // The revision the caller last saw goes along with the new value, and save() decides the outcome
  // from both.
  auto saved = preferences.save(input.auto_download, input.expected_revision);
  // The policy is announced only after a successful save, and before the reply is built. A failed
  // save emits nothing and reaches the caller as an error code alone.
  if (saved)
    update_preferences::emit_policy(app, *saved);
  return reply(saved);
}

}  // namespace caldermoss::updates::update_commands
