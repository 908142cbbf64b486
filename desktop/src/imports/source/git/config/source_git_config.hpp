#pragma once

// One Git configuration file of a picked repository, read by Git itself with the repository out
// of sight and no include followed, and vetted key by key: anything that would make the
// repository more than an ordinary complete clone is refused.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "imports/source/git/read_view/inspection.hpp"

namespace caldermoss::imports::source_git_config {

using source_fault::InspectionControl;
using source_fault::SourceFault;
using source_git_read_view::CopyGitReader;

inline constexpr std::uint64_t kConfigOutputBytes = 1048576;

// A key as Git lists it. The value is kept only for the few keys whose value is vetted; every
// other value (a remote URL with credentials, say) is never held.
struct ConfigEntry {
  std::string name;
  std::string value;
  friend bool operator==(const ConfigEntry&, const ConfigEntry&) = default;
};

std::expected<std::vector<ConfigEntry>, SourceFault> config(const CopyGitReader& reader,
                                                            const std::filesystem::path& file,
                                                            const InspectionControl& control);

// The entries of `git config --null --list` output, vetted; UnsupportedGitMetadata on the first
// refused key or value.
std::expected<std::vector<ConfigEntry>, SourceFault> parse_config_list(std::string_view output);

}  // namespace caldermoss::imports::source_git_config
