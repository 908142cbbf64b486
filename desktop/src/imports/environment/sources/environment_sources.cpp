#include "imports/environment/sources/environment_sources.hpp"

#include <array>

#include "source_sensitive/source_sensitive.hpp"
#include "text/ascii.hpp"

namespace caldermoss::imports::environment_sources {
namespace {

using source_sensitive::SensitivityClass;

bool environment_name(std::string_view name) {
  if (name.size() == 4)
    return text::ascii_iequals(name, ".env");
  return name.size() >= 5 && text::ascii_iequals(name.substr(0, 5), ".env.");
}

bool build_output(std::string_view segment) {
  constexpr std::array<std::string_view, 5> kOutputs{"out", "dist", "build", "target", "vendor"};
  for (auto output : kOutputs) {
    if (text::ascii_iequals(segment, output))
      return true;
  }
  return false;
}

}  // namespace

bool environment_directory(std::string_view directory) {
  if (directory.empty())
    return true;
  std::size_t segments = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = directory.find('/', start);
    const std::string_view segment = directory.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (++segments > kMaxDirectorySegments || build_output(segment))
      return false;
    // Every leading part, so that node_modules/pkg and .git/hooks are refused from their top.
    const std::string_view leading =
        slash == std::string_view::npos ? directory : directory.substr(0, slash);
    const auto cls = source_sensitive::classify(leading);
    if (cls == SensitivityClass::git_metadata || cls == SensitivityClass::generated)
      return false;
    if (slash == std::string_view::npos)
      return true;
    start = slash + 1;
  }
}

bool environment_path(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos)
    return environment_name(relative);
  return environment_name(relative.substr(slash + 1)) &&
         environment_directory(relative.substr(0, slash));
}

std::expected<types::SafeError, std::string> into_result(EnvironmentFileError error) {
  using types::ErrorCode;
  using types::NextAction;
  switch (error) {
    case EnvironmentFileError::originals_unchecked:
      return types::SafeError{ErrorCode::source_changed, std::string(kOriginalsUnchecked),
                              NextAction::review_environment, std::nullopt};
    case EnvironmentFileError::too_many_originals:
      return types::SafeError{ErrorCode::limit_exceeded, std::string(kTooManyOriginals),
                              NextAction::review_environment, std::nullopt};
    case EnvironmentFileError::too_many_selected:
      return types::SafeError{ErrorCode::limit_exceeded, std::string(kTooManySelected),
                              NextAction::review_environment, std::nullopt};
    case EnvironmentFileError::unconfirmed:
      break;
  }
  return std::unexpected(std::string(kUnconfirmed));
}

}  // namespace caldermoss::imports::environment_sources
