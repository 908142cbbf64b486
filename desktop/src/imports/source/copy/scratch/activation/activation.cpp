/*
 * Starts the background clean-up of a copy's scratch directory once a finish action is answered
 * with an activated copy. after_activation() filters the reply, claims the import and spawns a
 * task; the task asks idle() whether other work is under way, calls retire() if not, and releases
 * the claim.
 */
#include "imports/source/copy/scratch/activation/activation.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/copy/scratch/source_copy_scratch.hpp"
#include "imports/source/copy/types/source_copy_types.hpp"
#include "log/log.hpp"

namespace caldermoss::imports::source_copy_scratch::activation {
namespace {

using source_copy_manager::CopyEntry;

// Nothing of the import runs or waits to be delivered. Each slot is only tried: one that someone
// holds counts as busy, and nobody is waited for.
bool idle(CopyEntry& entry) {
  {
    // Each lock ends with its block, so the four slots are checked one after another and not held
    // together.
    std::unique_lock process(entry.source_process.mutex, std::try_to_lock);
    if (!process.owns_lock() || !entry.source_process.value.empty())
      return false;
  }
  {
    std::unique_lock review(entry.review.mutex, std::try_to_lock);
    if (!review.owns_lock() || (entry.review.value && !entry.review.value->process_idle()))
      return false;
  }
  {
    std::unique_lock check(entry.github_check.mutex, std::try_to_lock);
    if (!check.owns_lock() ||
        (entry.github_check.value && !entry.github_check.value->process_idle()))
      return false;
  }
  std::unique_lock completion(entry.completion.mutex, std::try_to_lock);
  return completion.owns_lock() && !entry.completion.value;
}

}  // namespace

void after_activation(const source_copy_manager::NativeCopyImports& service,
                      async_runtime::Runtime& runtime,
                      const workflow_commands::action::WorkflowAction& action,
                      const workflow_commands::contract::WorkflowReply& reply) {
  if (action.action != "finish" || !reply.observes_action(action.observed()) ||
      !reply.view.copied || !reply.copy)
    return;
  // A copy record that does not parse ends the attempt silently, as do an unknown import and a
  // refused claim below.
  auto copy = source_copy_types::OwnedImportCopy::from_json(*reply.copy);
  if (!copy)
    return;
  auto entry = service.entry(action.import_ref);
  if (!entry)
    return;
  // Claimed before the task is spawned, so the import is already held while the task waits to run.
  auto busy = source_copy_lifecycle::claim(service, std::move(*entry));
  if (!busy)
    return;
  // Nobody waits for it; the released claim is all that shows it ended.
  (void)runtime.spawn([busy = std::move(*busy), copy = std::move(*copy)]() mutable {
    // Checked when the task runs, not when it was queued. If something is busy, the scratch stays
    // and nothing is logged.
    if (idle(*busy.entry())) {
      auto limits = control();
      if (!limits || !retire(std::move(copy), *limits))
        log::always("{}", kRetained);
    }
    // Reached whether or not the scratch was retired; otherwise the import would stay claimed for
    // as long as the task's state lives.
    busy.release();
  });
}

}  // namespace caldermoss::imports::source_copy_scratch::activation
