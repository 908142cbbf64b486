/*
 * Ties each GitHub command name to the function that serves it and hands the table out as a
 * read-only span. The functions come from the project-link, sign-in and task-publication
 * namespaces; `bind` takes them as template arguments, so the table is a compile-time constant
 * with no state of its own.
 */
#include "projects/github/commands/bindings.hpp"

#include <array>

#include "projects/github/project_link/project_link.hpp"
#include "projects/github/sign_in/sign_in.hpp"
#include "projects/github/task_publications/task_publications.hpp"
#include "shared/command_binding/bind.hpp"
#include "shared/command_binding/opener.hpp"
#include "sidecar/supervisor/commands/bindings.hpp"

namespace caldermoss::github_link::commands {
namespace {

using command_binding::bind;
using namespace project_link;
using namespace sign_in;
using namespace task_publications;

// The braced strings name the page's arguments in the order of the function's own parameters;
// supervisor and opener parameters are not listed. `open_github_task_pull_request`, for example,
// names only its last three.
constexpr std::array kBindings{
    bind<&create_github_repository>("create_github_repository", {"projectId", "request"}),
    bind<&disconnect_github_project>("disconnect_github_project", {"projectId"}),
    bind<&get_github_auth_session>("get_github_auth_session", {"sessionId"}),
    bind<&get_github_auth_status>("get_github_auth_status"),
    bind<&get_github_project_status>("get_github_project_status", {"projectId"}),
    bind<&get_github_task_publication>("get_github_task_publication", {"projectId", "taskId"}),
    bind<&keep_github_project_local>("keep_github_project_local", {"projectId"}),
    bind<&list_pending_github_projects>("list_pending_github_projects"),
    bind<&open_github_auth_page>("open_github_auth_page"),
    bind<&open_github_repository>("open_github_repository", {"projectId"}),
    bind<&open_github_task_pull_request>("open_github_task_pull_request",
                                         {"projectId", "taskId", "expectedUrl"}),
    bind<&push_github_project>("push_github_project", {"projectId"}),
    bind<&retry_github_task_publication>("retry_github_task_publication", {"projectId", "taskId"}),
    bind<&start_github_auth>("start_github_auth"),
    bind<&stop_github_auth>("stop_github_auth", {"sessionId"}),
};

}  // namespace

std::span<const command_binding::Binding> bindings() {
  // The array has static storage, so the span stays valid for the whole run.
  return kBindings;
}

}  // namespace caldermoss::github_link::commands
