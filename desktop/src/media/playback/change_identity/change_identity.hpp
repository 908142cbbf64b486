#pragma once

// Which file of which task change the page wants to play, and the rule for a path relative to a
// workspace. Both are pure checks made before anything is sent to the agent service.

#include <string>
#include <string_view>

#include "named_enum/named_enum.hpp"

namespace caldermoss::media_playback {

enum class ChangeSide { before, after };

inline constexpr auto kChangeSideNames =
    named_enum::name_table<ChangeSide::after>({"before", "after"});
constexpr const auto& enum_names(ChangeSide) {
  return kChangeSideNames;
}

struct ChangeIdentity {
  std::string worktree_id;
  std::string run_id;
  std::string path;
  std::string revision;
  ChangeSide side = ChangeSide::after;
  bool operator==(const ChangeIdentity&) const = default;

  bool valid() const;
};

// 1 to 1024 bytes, relative, "/" separated, without empty, "." or ".." segments, backslashes,
// control characters or a drive-letter form.
bool valid_relative_path(std::string_view path);

}  // namespace caldermoss::media_playback
