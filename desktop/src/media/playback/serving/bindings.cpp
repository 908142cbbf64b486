/*
 * Lists the playback commands with the names they are called by. Each entry of kBindings ties a
 * function to its command name and, where it takes any, to its argument names, and bindings()
 * hands the whole table out.
 */
#include "sidecar/supervisor/commands/bindings.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "media/playback/serving/playback.hpp"
#include "shared/command_binding/bind.hpp"

namespace caldermoss::command_binding {
// An explicit specialisation must come before the first use that would instantiate the template,
// so both stand above kBindings.
template <>
struct service_parameter<media_playback::PlaybackGrants> {
  static constexpr std::string_view name = "grants";
};
template <>
struct service_parameter<media_playback::PlaybackStorage> {
  static constexpr std::string_view name = "storage";
};
}  // namespace caldermoss::command_binding

namespace caldermoss::media_playback {
namespace {

using command_binding::bind;

constexpr std::array kBindings{
    bind<&open_media_playback>("open_media_playback", {"projectId", "resourceId"}),
    bind<&open_task_change_playback>("open_task_change_playback",
                                     {"worktreeId", "runId", "path", "revision", "side"}),
    bind<&open_project_file_playback>("open_project_file_playback", {"projectId", "path"}),
    bind<&open_pm_chat_attachment_playback>("open_pm_chat_attachment_playback",
                                            {"threadId", "attachmentId"}),
    bind<&revoke_media_playback>("revoke_media_playback", {"handle"}),
    bind<&get_media_environment>("get_media_environment"),
};

}  // namespace

// The span points into kBindings, which has static storage, so it stays valid as long as the
// program runs.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::media_playback
