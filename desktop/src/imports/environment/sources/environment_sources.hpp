#pragma once

// Which files of an imported project hold its environment values, and the failures of choosing
// them. The path rules are pure and cheap: the source inventory asks them for every entry, so an
// ignored .env is still listed and an ignored directory that may hold one is still entered.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "imports/types/safe_error.hpp"

namespace caldermoss::imports::environment_sources {

inline constexpr std::size_t kMaxOriginals = 16;
inline constexpr std::size_t kMaxDirectorySegments = 15;

// ".env" or ".env.<anything>" (ASCII case ignored) in a directory that may hold one.
bool environment_path(std::string_view relative);
// Not too deep, not a build output, not inside .git or a dependency or cache directory.
bool environment_directory(std::string_view directory);

enum class EnvironmentFileError : std::uint8_t {
  originals_unchecked,
  too_many_originals,
  too_many_selected,
  unconfirmed,
};

inline constexpr std::string_view kOriginalsUnchecked =
    "The original files couldn\u2019t be checked. Use Add a file\u2026 to choose them.";
inline constexpr std::string_view kTooManyOriginals =
    "More than 16 original files were found. Use Add a file\u2026 to choose up to 16.";
inline constexpr std::string_view kTooManySelected =
    "You can review up to 16 files at a time. Choose fewer files, or remove some from the list "
    "and try again.";
inline constexpr std::string_view kUnconfirmed =
    "Environment information could not be confirmed. Review the request and try again.";
// A vault step of the flow that failed.
inline constexpr std::string_view kValuesUnconfirmed =
    "Environment values could not be confirmed. Review the request or reconcile the saved "
    "operation.";

// What the page is answered: a refusal it can act on, or (unconfirmed) the plain text.
std::expected<types::SafeError, std::string> into_result(EnvironmentFileError error);

}  // namespace caldermoss::imports::environment_sources
