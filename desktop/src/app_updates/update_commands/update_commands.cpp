/*
 * Serves the page's request for release notes. The argument is decoded into a ReleaseInput, then
 * the command checks the calling window and the identifier's form before it asks the manager.
 * Errors leave as plain strings, either a fixed message or an update error code.
 */
#include "app_updates/update_commands/update_commands.hpp"

#include <nlohmann/json.hpp>

#include "app_updates/error/error.hpp"
#include "digest/digest.hpp"
#include "result/try.hpp"

namespace caldermoss::app_updates::update_commands {

// Accepts ["abc"] and {"releaseId": "abc"} alike. The form of the identifier is not judged here;
// require_id does that later.
std::expected<ReleaseInput, std::string> ReleaseInput::from_json_arg(const json::Value& value) {
  // The record may come as its one member in an array.
  if (value.is_array()) {
    if (value.size() != 1 || !value[0].is_string())
      return std::unexpected("expected one release identifier");
    return ReleaseInput{value[0].get<std::string>()};
  }
  auto reader = json::ObjectReader::over(value);
  if (!reader)
    return std::unexpected(reader.error().message);
  auto id = reader->string("releaseId");
  if (!id)
    return std::unexpected(id.error().message);
  // Must come after the last member is read, since it closes the reader.
  if (auto done = reader->finish(); !done)
    return std::unexpected(done.error().message);
  return ReleaseInput{std::move(*id)};
}

std::expected<void, std::string> require_main_window(const platform::Window& window) {
  if (window.label() != "main")
    return std::unexpected(std::string(kMainWindowOnly));
  return {};
}

std::expected<void, std::string> require_id(std::string_view text) {
  if (text.size() != 64 || !digest::is_lower_hex(text))
    return std::unexpected(std::string(error::code(error::UpdateError::preparation_invalid)));
  return {};
}

std::expected<json::Value, std::string> get_app_update_release_notes(
    update_manager::AppUpdateManager& manager, platform::Window window, ReleaseInput input) {
  // Both checks run before the manager, so a refused call never takes its lock.
  CALDERMOSS_CHECK(require_main_window(window));
  CALDERMOSS_CHECK(require_id(input.release_id));
  auto notes = manager.notes(input.release_id);
  if (!notes)
    return std::unexpected(std::string(error::code(notes.error())));
  return update_manager::to_json(*notes);
}

}  // namespace caldermoss::app_updates::update_commands
