/*
 * Lets the job's final post happen only after a clean child exit, taking the outcome from the
 * record under the owner root and ignoring whether the post succeeded.
 */
#include "previews/docker/owner/completion/docker_owner_completion.hpp"

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "previews/docker/registry/docker_registry.hpp"
#include "result/try.hpp"

namespace caldermoss::previews::docker_owner_completion {

std::expected<void, SourceFault> after_exit(std::optional<std::int32_t> status,
                                            const Context& context) {
  // A raw status of 9 (killed by signal 9) and one of 256 (exit code 1) both end here, before the
  // record is read.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return std::unexpected(SourceFault(SourceFault::Kind::ShutdownUnconfirmed));
  CALDERMOSS_TRY(stored, docker_registry::result(context.owner_root));
  if (!stored)
    return {};
  // The agent service learns the outcome again from recovery if this post is lost.
  (void)context.http->post(docker_drive::Route::complete,
                           context.http->event_body(context.job_ref, stored->to_json()));
  return {};
}

}  // namespace caldermoss::previews::docker_owner_completion
