/*
 * Answers one page of an import's file inventory. The input is checked first, then the agent
 * service is asked for the current workflow, and after that the locally held review builds the
 * page under its lock. Each step can end the command with a text for the user, and the page is
 * checked once more before it is written out.
 */
#include "imports/workflow_commands/files/files.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "imports/input/input.hpp"
#include "imports/source/review/input/source_review_input.hpp"
#include "imports/source/types/entry/source_entry_types.hpp"
#include "imports/workflow_commands/contract/contract.hpp"
#include "imports/workflow_commands/exchange/exchange.hpp"

namespace caldermoss::imports::workflow_commands::files {
namespace {

std::unexpected<std::string> refuse(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<json::Value, std::string> get_project_import_workflow_files(
    const platform::Payload& payload, const sidecar::SidecarSupervisor& supervisor,
    source_copy_manager::NativeCopyImports& copies) {
  auto input = input::decode<source_review_input::SourcePageInputForm>(payload);
  if (!input || !input->valid())
    return refuse(types::kImportInputNotAccepted);

  // The front end's idea of the import is not trusted: the service says which revision is current.
  const auto snapshot = exchange::Snapshot::take(supervisor);
  // Failure has two levels: the exchange may yield no usable envelope, or a good envelope may
  // carry a refusal, whose message is passed on. Once error() is null, the result is dereferenced
  // without a further test.
  auto read = exchange::post<contract::WorkflowReplyForm>(
      snapshot, exchange::kGetPath, json::Value{{"importRef", input->import_ref}});
  if (!read)
    return std::unexpected(std::move(read.error()));
  if (const types::SafeError* refused = read->error())
    return std::unexpected(refused->message);
  const contract::WorkflowReply& reply = *read->result();
  // A page asked for at revision 4 while the service reports 5 is refused, and so is one for a
  // cancelled import.
  if (reply.source.source_revision != input->source_revision ||
      reply.view.status.status == types::Status::cancelled)
    return refuse(kInventoryStale);

  auto entry = copies.entry(input->import_ref);
  if (!entry)
    return std::unexpected(entry.error().user_text());
  std::optional<source_entry_types::SourceReviewPage> page;
  {
    // An inspection or a copy may hold the review for minutes; nobody waits for it here.
    std::unique_lock review((*entry)->review.mutex, std::try_to_lock);
    if (!review.owns_lock())
      return refuse(source_copy_manager::kSourceStillChecked);
    // An entry can exist without a review; value is read under the lock, since it must not change
    // between this test and the call below.
    if (!(*entry)->review.value)
      return refuse(kInspectAgain);
    auto built = (*entry)->review.value->page(input->inspection_ref, input->cursor);
    if (!built)
      return std::unexpected(built.error().user_text());
    // Moved out of the block so that the lock is released before the page is validated and turned
    // into JSON.
    page = std::move(*built);
  }
  if (!page->valid())
    return refuse(kPageUnconfirmed);
  json::Value out = json::Value::object();
  out["ok"] = true;
  source_entry_types::SourceReviewPageForm::write(*page, out["result"]);
  return out;
}

}  // namespace caldermoss::imports::workflow_commands::files
