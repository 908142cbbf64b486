#pragma once

// Guarded checks of the entries maintenance leaves in the data directory. Nothing here follows a
// symbolic link.

#include <expected>
#include <filesystem>
#include <string>

namespace caldermoss::maintenance::files {

// false when `path` is absent, true when it is a regular file with one link; a link, any other
// kind of entry, or an entry that cannot be examined is a failure with its user text.
std::expected<bool, std::string> regular(const std::filesystem::path& path);

// Removes a regular file, or a directory tree without following links inside it. An absent entry
// is not an error.
std::expected<void, std::string> remove(const std::filesystem::path& path);

}  // namespace caldermoss::maintenance::files
