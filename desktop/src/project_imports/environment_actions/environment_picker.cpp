/*
 * Asks for environment files through the given dialogs and keeps three outcomes apart: cancelling
 * gives an empty optional, too many files an error, and any other answer its paths.
 */
#include "project_imports/environment_actions/environment_picker.hpp"

namespace caldermoss::project_imports::environment_picker {

std::expected<std::optional<std::vector<std::filesystem::path>>, std::string> pick(
    platform::Dialogs& dialogs) {
  platform::DialogRequest request;
  request.kind = platform::DialogRequest::Kind::pick_files;
  request.title = "Choose environment files";
  auto answer = dialogs.show(std::move(request));
  if (answer.cancelled)
    return std::optional<std::vector<std::filesystem::path>>{};
  // Refuses the whole choice instead of cutting it short.
  if (answer.paths.size() > kMaxPicked)
    return std::unexpected(std::string(kTooManyPicked));
  return std::optional(std::move(answer.paths));
}

}  // namespace caldermoss::project_imports::environment_picker
