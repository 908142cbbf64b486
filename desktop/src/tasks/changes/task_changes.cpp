/*
 * Checks what the page asks about a run's changed files, builds the URL and forwards it as a GET.
 * The ids, the file path and the revision are checked before anything is sent, and a bad one gives
 * kInvalidChangeText without a request. Offset, limit and the count flag are not refused: they get
 * defaults, and the limit is brought into range.
 */
#include "tasks/changes/task_changes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "shared/command_binding/bind.hpp"
#include "sidecar/loopback_client/loopback_client.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::task_changes {
namespace {

using sidecar::loopback_client::encode_component;

// Does not depend on the locale, unlike std::isalnum, and accepts any char value: the bytes of
// non-ASCII text simply fail.
bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::unexpected<std::string> invalid() {
  return std::unexpected(std::string(kInvalidChangeText));
}

}  // namespace

// The empty test is needed because all_of is true for an empty range. The allowed set has no '/',
// '.', '?' or '%', which is what lets the worktree id go into a path unencoded.
bool valid_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 &&
         std::ranges::all_of(id, [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

bool valid_file_path(std::string_view path) {
  if (path.empty() || path.size() > 1024)
    return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Without the cast, a byte such as 0xC3 would be negative where char is signed, count as below
    // 0x20 and refuse non-ASCII names.
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F)
      return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < path.size()) {
      const auto next = static_cast<unsigned char>(path[i + 1]);
      if (next >= 0x80 && next <= 0x9F)
        return false;
    }
  }
  return true;
}

bool valid_revision(std::string_view revision) {
  return !revision.empty() && revision.size() <= 64 &&
         std::ranges::all_of(revision, [](char c) { return ascii_alnum(c) || c == '-'; });
}

// A limit of 0 gives 1 and 5000 gives 1000, so an odd size is adjusted and not refused.
std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  return std::clamp(limit.value_or(kDefaultPageSize), std::uint32_t{1}, kMaxPageSize);
}

std::expected<json::Value, std::string> get_task_changes(
    std::string worktree_id, std::string run_id, std::optional<std::uint32_t> offset,
    std::optional<std::uint32_t> limit, std::optional<bool> count_only,
    const sidecar::SidecarSupervisor& supervisor) {
  if (!valid_id(worktree_id) || !valid_id(run_id))
    return invalid();
  // The id's characters need no escaping; the run id is encoded all the same, as every value.
  const std::string path =
      fmt::format("/task-changes/{}?runId={}&offset={}&limit={}&countOnly={}", worktree_id,
                  encode_component(run_id), offset.value_or(0), page_size(limit),
                  count_only.value_or(false) ? "true" : "false");
  return task_worktrees::forwarding::get(supervisor, path);
}

// Unlike the ids, a path may hold '&', '#' or '%'. Encoding keeps it one query value.
std::expected<json::Value, std::string> read_task_change_file(
    std::string worktree_id, std::string run_id, std::string path, std::string revision,
    const sidecar::SidecarSupervisor& supervisor) {
  if (!valid_id(worktree_id) || !valid_id(run_id) || !valid_file_path(path) ||
      !valid_revision(revision)) {
    return invalid();
  }
  return task_worktrees::forwarding::get(
      supervisor,
      fmt::format("/task-changes/{}/file?runId={}&path={}&revision={}", worktree_id,
                  encode_component(run_id), encode_component(path), encode_component(revision)));
}

namespace {

using command_binding::bind;

// Names match the parameters by position, and the supervisor has none. Both ids are strings, so
// swapping their names would not be a type error.
constexpr std::array kBindings{
    bind<&get_task_changes>("get_task_changes",
                            {"worktreeId", "runId", "offset", "limit", "countOnly"}),
    bind<&read_task_change_file>("read_task_change_file",
                                 {"worktreeId", "runId", "path", "revision"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::task_changes
