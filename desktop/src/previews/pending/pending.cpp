/*
 * Reads and writes a project's preview stack: the existing previews, the changes still pending on
 * them and a summary. The stack table nests the change table and hands previews, summary and phone
 * specs to the readers of their own modules. The public functions are thin entries into these
 * tables, so the accepted and the written shape are both decided there.
 */
#include "previews/pending/pending.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "json/record.hpp"
#include "previews/phone_types/phone_types.hpp"

namespace caldermoss::previews::pending {

namespace {

namespace record = json::record;
using json::ReadError;
using record::Text;

// Unknown members are skipped on reading, so they are also lost when a record is written back.
constexpr record::Options kForm{
    .unknown = json::UnknownMembers::ignore, .array_form = false, .located = true};

// The three enum members of a change accept listed names only; any other word makes the change
// unreadable.
template <named_enum::NamedEnum E>
using Name = record::Name<E, "unknown variant">;

using C = ProjectPreviewPendingChange;
// The target preview and the phone spec may be null, so code that uses a change must test both
// optionals first. The two times are kept as text and are not checked as dates here.
constexpr auto kChange = record::fields<C>(
    kForm, record::required<Text>("proposalId", &C::proposal_id),
    record::required<Text>("taskId", &C::task_id),
    record::required<Text>("taskTitle", &C::task_title),
    record::or_null<Text>("targetPreviewId", &C::target_preview_id),
    record::required<Text>("slug", &C::slug),
    record::required<Text>("displayName", &C::display_name),
    record::required<Name<types::ProjectPreviewKind>>("kind", &C::kind),
    record::or_null<record::Calls<&phone_types::read_spec>>("phone", &C::phone),
    record::required<Name<ProjectPreviewChangeType>>("changeType", &C::change_type),
    record::required<Name<ProjectPreviewPendingState>>("pendingState", &C::pending_state),
    record::required<Text>("createdAt", &C::created_at),
    record::required<Text>("updatedAt", &C::updated_at));

using S = ProjectPreviewStackRecord;
// The lists are read element by element with their own readers, and one malformed preview or
// change fails the whole stack instead of being left out.
constexpr auto kStack = record::fields<S>(
    kForm, record::required<Text>("projectId", &S::project_id),
    record::required<record::List<record::Calls<&types::read_preview_record>>>("previews",
                                                                               &S::previews),
    record::required<record::List<record::Of<kChange>>>("pendingChanges", &S::pending_changes),
    record::required<record::Calls<&types::read_summary>>("summary", &S::summary));

}  // namespace

// Uses the same table as the changes inside a stack, so a change read alone follows identical
// rules. The path is the prefix for locating errors.
std::expected<ProjectPreviewPendingChange, ReadError> read_pending_change(const json::Value& v,
                                                                          std::string_view path) {
  return record::Of<kChange>::read(v, path);
}

std::expected<ProjectPreviewStackRecord, ReadError> read_stack_record(const json::Value& v,
                                                                      std::string_view path) {
  return record::Of<kStack>::read(v, path);
}

json::Value to_json(const ProjectPreviewPendingChange& change) {
  return record::write(kChange, change);
}

// Nested changes are written through kChange, so they have the same form as the output of the
// overload for a single change.
json::Value to_json(const ProjectPreviewStackRecord& stack) {
  return record::write(kStack, stack);
}

}  // namespace caldermoss::previews::pending
