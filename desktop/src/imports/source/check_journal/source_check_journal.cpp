/*
 * Records the progress of one check as up to four stage files in one directory and reads it back
 * later. create() puts down the prepared stage, which names the import, the operation and the
 * owner; further stages go through mark() or publish(), and read() reopens a journal if its
 * prepared record matches what the caller expects. Questions about progress rest on whether a
 * stage's final name exists, so a stage gets that name only after its content was written. File
 * names derive from the operation id and the stage, so nothing else is needed to find them.
 */
#include "imports/source/check_journal/source_check_journal.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "file_access/owned_directory.hpp"
#include "imports/source/check_journal/forms.hpp"
#include "imports/source/files/fs/faults.hpp"
#include "result/try.hpp"
#include "safe_text/safe_text.hpp"
#include "source_fault/inspection.hpp"
#include "text/ascii.hpp"

namespace caldermoss::imports::source_check_journal {

namespace faults = source_fs::faults;
namespace owned = file_access::owned_directory;
using source_fault::InspectionControl;
using source_fault::InspectionLimits;

namespace {

// Each read gets a control of its own, so time spent on one stage does not count against the next.
// The default stop token never asks for a stop.
std::expected<InspectionControl, SourceFault> journal_control() {
  return InspectionControl::create(
      std::stop_token{},
      InspectionLimits::with_times(std::chrono::seconds(120), std::chrono::seconds(10)));
}

namespace record = json::record;

// The prepared stage: whose check it is.
struct Prepared {
  std::string import_ref;
  // Kept in the letter case it was given in, although the file name uses the lower-case form.
  std::string operation_id;
  SourceOwner owner;
};
constexpr auto kPreparedRecord = record::fields<Prepared>(
    forms::kObjects, record::required<record::Text>("importRef", &Prepared::import_ref),
    record::required<record::Text>("operationId", &Prepared::operation_id),
    record::required<record::Of<forms::kOwner>>("owner", &Prepared::owner));

// Appended to the whole final name, so the started stage is first written as
// "source-check-<id>-started.json.pending". Code that looks for final names does not take a
// leftover of this kind for a finished stage.
std::string pending_name(std::string_view operation_id, std::string_view stage) {
  return stage_file_name(operation_id, stage) + ".pending";
}

// A failed lookup is passed on as a fault and not reported as absence, since callers treat absence
// as a fact, for instance that a check never started.
std::expected<bool, SourceFault> exists(const SourceDirectory& dir, const std::string& name) {
  CALDERMOSS_TRY(meta, dir.metadata(name));
  return meta.has_value();
}

std::expected<std::string, SourceFault> read_stage(const SourceDirectory& dir,
                                                   std::string_view operation_id,
                                                   std::string_view stage,
                                                   std::uint64_t max_bytes) {
  CALDERMOSS_TRY(control, journal_control());
  CALDERMOSS_TRY(read, dir.read(stage_file_name(operation_id, stage), max_bytes, control));
  return std::move(read.bytes);
}

}  // namespace

// Both the owner and the older boot may be missing, and the operation is still valid. An owner
// that is present needs a UUID in both of its members.
bool SourceOperation::valid() const {
  if (!safe_text::uuid(operation_id))
    return false;
  // A native generation is a UUID text like the boot.
  if (owner && (!safe_text::uuid(owner->generation) || !safe_text::uuid(owner->boot)))
    return false;
  return !legacy_observed_boot || safe_text::uuid(*legacy_observed_boot);
}

void write_owner(const SourceOwner& owner, json::Value& out) {
  record::write(forms::kOwner, owner, out);
}

std::string stage_file_name(std::string_view operation_id, std::string_view stage) {
  std::string name = "source-check-";
  name += text::ascii_lower(operation_id);
  name += '-';
  name += stage;
  name += ".json";
  return name;
}

std::expected<std::string, json::WriteError> CheckJournal::record_json() const {
  return json::write(record::write(kPreparedRecord, Prepared{import_ref_, operation_id_, owner_}));
}

// The prepared stage is on disk before the caller gets a journal. As publish() refuses an existing
// stage, a second create() for the same operation in this directory fails, even with the id in
// another letter case.
std::expected<CheckJournal, SourceFault> CheckJournal::create(SourceDirectory directory,
                                                              std::string import_ref,
                                                              std::string operation_id,
                                                              SourceOwner owner) {
  CheckJournal journal(std::move(import_ref), std::move(operation_id), std::move(owner),
                       std::move(directory));
  auto text = journal.record_json();
  if (!text)
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_CHECK(journal.publish(kPrepared, *text));
  return journal;
}

std::expected<void, SourceFault> CheckJournal::publish(std::string_view stage,
                                                       std::string_view content) {
  if (!directory_)
    return std::unexpected(faults::evidence_incomplete());
  const SourceDirectory& dir = *directory_;
  const std::string final_name = stage_file_name(operation_id_, stage);
  // Catches an existing stage before anything is written. The rename below refuses to replace,
  // which covers a file that takes the name between this test and the move.
  CALDERMOSS_TRY(present, exists(dir, final_name));
  if (present)
    return std::unexpected(faults::evidence_incomplete());
  const std::string temporary = pending_name(operation_id_, stage);
  // The content goes under the temporary name first, so an interruption during the write leaves no
  // final name pointing at half a record.
  CALDERMOSS_CHECK(owned::write_new(dir, temporary, content));
  CALDERMOSS_TRY(moved, owned::rename_no_replace(dir, temporary, dir, final_name));
  if (moved != owned::RenameOutcome::Moved)
    return std::unexpected(faults::unsafe_path());
  // Once for the side the name left and once for the side it arrived on: the same directory.
  CALDERMOSS_CHECK(owned::sync(dir));
  return owned::sync(dir);
}

// Can be repeated after a restart. The content of an existing stage is not compared, so a second
// call with other content succeeds and changes nothing.
std::expected<void, SourceFault> CheckJournal::mark(std::string_view stage,
                                                    std::string_view content) {
  if (!directory_)
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_TRY(present, exists(*directory_, stage_file_name(operation_id_, stage)));
  if (present)
    return {};
  return publish(stage, content);
}

std::expected<std::optional<CheckJournal>, SourceFault> CheckJournal::read(
    SourceDirectory directory, std::string_view import_ref, const SourceOperation& operation) {
  // "No journal" is an empty optional, while a journal that exists but cannot be trusted to belong
  // to this operation is a fault. Callers must keep the two apart.
  if (!operation.valid() || !operation.owner)
    return std::optional<CheckJournal>{};
  CALDERMOSS_TRY(present, exists(directory, stage_file_name(operation.operation_id, kPrepared)));
  if (!present)
    return std::optional<CheckJournal>{};
  CALDERMOSS_TRY(bytes, read_stage(directory, operation.operation_id, kPrepared, kRecordMaxBytes));
  auto parsed = json::parse(bytes);
  if (!parsed)
    return std::unexpected(faults::evidence_incomplete());
  auto prepared = record::read(kPreparedRecord, *parsed);
  if (!prepared)
    return std::unexpected(faults::evidence_incomplete());
  // The file was found through the lower-cased id, so the ids are compared without regard to case:
  // a record with "AB..." matches an operation with "ab...". The import reference and both parts
  // of the owner must match exactly.
  if (prepared->import_ref != import_ref ||
      !text::ascii_iequals(prepared->operation_id, operation.operation_id) ||
      prepared->owner != *operation.owner) {
    return std::unexpected(faults::evidence_incomplete());
  }
  return std::optional<CheckJournal>(
      CheckJournal(std::move(prepared->import_ref), std::move(prepared->operation_id),
                   std::move(prepared->owner), std::move(directory)));
}

// The answer is worth as much as the caller's order of steps: the started stage has to be marked
// before the work begins.
std::expected<bool, SourceFault> CheckJournal::never_started() const {
  if (!directory_)
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_TRY(present, exists(*directory_, stage_file_name(operation_id_, kStarted)));
  return !present;
}

std::expected<bool, SourceFault> CheckJournal::shutdown_recorded() const {
  if (!directory_)
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_TRY(present, exists(*directory_, stage_file_name(operation_id_, kSettled)));
  if (!present)
    return false;
  // The stage holds its own name as content, 7 bytes, which is also the read limit. Other content
  // that can be read gives false, so presence alone does not prove a shutdown.
  CALDERMOSS_TRY(bytes, read_stage(*directory_, operation_id_, kSettled, kSettled.size()));
  return bytes == kSettled;
}

// An empty optional means that the stopped stage was not recorded, which differs from a recorded
// completion with empty text. The text is returned as stored, without parsing.
std::expected<std::optional<std::string>, SourceFault> CheckJournal::completion() const {
  if (!directory_)
    return std::unexpected(faults::evidence_incomplete());
  CALDERMOSS_TRY(present, exists(*directory_, stage_file_name(operation_id_, kStopped)));
  if (!present)
    return std::optional<std::string>{};
  CALDERMOSS_TRY(bytes, read_stage(*directory_, operation_id_, kStopped, kCompletionMaxBytes));
  return std::optional<std::string>(std::move(bytes));
}

std::expected<void, SourceFault> CheckJournal::retire_completed(const SourceDirectory& directory,
                                                                std::string_view operation_id) {
  // The id becomes part of the names to be deleted, so it must be a UUID before a path is built
  // from it.
  if (!safe_text::uuid(operation_id))
    return std::unexpected(faults::evidence_incomplete());
  // The prepared stage goes first: once it is gone, read() finds no journal, even if an
  // interruption leaves later stages behind. Missing files are skipped, so calling again removes
  // the rest of the eight possible names.
  constexpr std::array<std::string_view, 4> kStages = {kPrepared, kStarted, kStopped, kSettled};
  for (std::string_view stage : kStages) {
    for (const std::string& name :
         {pending_name(operation_id, stage), stage_file_name(operation_id, stage)}) {
      CALDERMOSS_TRY(present, exists(directory, name));
      if (present)
        CALDERMOSS_CHECK(owned::unlink(directory, name, false));
    }
  }
  return {};
}

}  // namespace caldermoss::imports::source_check_journal
