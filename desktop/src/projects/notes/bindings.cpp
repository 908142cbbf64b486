/*
 * Ties the note command names to the functions that run them and to the names of their arguments,
 * and hands the table out as a span.
 */
#include "projects/notes/bindings.hpp"

#include <array>

#include "projects/notes/notes.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::projects::notes {
namespace {

using command_binding::bind;

// Argument names follow the function's parameters in order. The supervisor, and the opener of
// open_project_note_link, get no name here.
constexpr std::array kBindings{
    bind<&list_project_notes>("list_project_notes", {"projectId"}),
    bind<&add_user_project_note>("add_user_project_note", {"projectId", "content", "decision"}),
    bind<&update_project_note>("update_project_note", {"projectId", "noteId", "update"}),
    bind<&delete_project_note>("delete_project_note", {"projectId", "noteId", "expectedRevision"}),
    bind<&set_project_note_pinned>("set_project_note_pinned", {"projectId", "noteId", "pinned"}),
    bind<&set_project_note_archived>("set_project_note_archived",
                                     {"projectId", "noteId", "archived"}),
    bind<&list_project_note_revisions>("list_project_note_revisions", {"projectId", "noteId"}),
    bind<&open_project_note_link>("open_project_note_link", {"projectId", "noteId", "url"}),
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run.
std::span<const command_binding::Binding> bindings() {
  return kBindings;
}

}  // namespace caldermoss::projects::notes
