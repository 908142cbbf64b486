#pragma once

// The note commands: the list, adding and editing a note, deleting, pinning and archiving it, its
// revisions, and opening a link written in it. Note and project ids go into paths as they are,
// so they are held to characters that need no encoding.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins.hpp"
#include "json/strict_json.hpp"
#include "projects/notes/types.hpp"
#include "shared/command_binding/binding.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::projects::notes {

using sidecar::SidecarSupervisor;
using Result = std::expected<json::Value, std::string>;

inline constexpr std::string_view kInvalidIdText = "Invalid project or note identifier.";
inline constexpr std::string_view kRefusedLinkText =
    "Caldermoss can only open web links written in this note.";
inline constexpr std::string_view kOpenerFailedText =
    "Could not open the link in your default app.";
inline constexpr std::size_t kLongestLink = 4000;

// The decision of a new note: absent or null when the note records none.
struct OptionalDecision {
  std::optional<ProjectNoteDecisionInput> value;
  static std::expected<OptionalDecision, std::string> from_call(const command_binding::Call& call,
                                                                std::string_view name);
};

std::expected<std::string, std::string> notes_path(std::string_view project_id);
std::expected<std::string, std::string> note_path(std::string_view project_id,
                                                  std::string_view note_id,
                                                  std::optional<std::string_view> last = {});

// The link as it will be opened (the normalised form of a web link; a mail link without its
// query), or the refusal text.
std::expected<std::string, std::string> safe_external_link(std::string_view link);

Result list_project_notes(const SidecarSupervisor& s, std::string project_id);
Result add_user_project_note(const SidecarSupervisor& s, std::string project_id,
                             std::string content, OptionalDecision decision);
Result update_project_note(const SidecarSupervisor& s, std::string project_id, std::string note_id,
                           ProjectNoteUpdate update);
Result delete_project_note(const SidecarSupervisor& s, std::string project_id, std::string note_id,
                           std::uint32_t expected_revision);
Result set_project_note_pinned(const SidecarSupervisor& s, std::string project_id,
                               std::string note_id, bool pinned);
Result set_project_note_archived(const SidecarSupervisor& s, std::string project_id,
                                 std::string note_id, bool archived);
Result list_project_note_revisions(const SidecarSupervisor& s, std::string project_id,
                                   std::string note_id);
Result open_project_note_link(const SidecarSupervisor& s, platform::Opener& opener,
                              std::string project_id, std::string note_id, std::string url);

}  // namespace caldermoss::projects::notes
