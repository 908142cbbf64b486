/*
 * Fills the table of steps through which the worker launches a job, recovers it, asks whether it
 * is settled and selects the Docker daemon. Most entries only forward to the module that does the
 * work; selecting the daemon is put together here. Members not assigned here, such as
 * capture_tools and project_values, keep their default.
 */
#include <chrono>
#include <stop_token>
#include <utility>

#include "previews/docker/owner/launch/docker_owner_launch.hpp"
#include "previews/docker/ownership/docker_ownership.hpp"
#include "previews/docker/platform/docker_platform.hpp"
#include "previews/docker/recovery/docker_recovery.hpp"
#include "previews/docker/worker/docker_worker.hpp"
#include "source_fault/inspection.hpp"

namespace caldermoss::previews::docker_worker {

Steps docker_steps() {
  namespace inspection = source_fault;
  Steps steps;
  // The init is taken by value and moved on, so the secret values it carries are not copied here.
  steps.launch = [](DockerInit init, DockerHttp http, std::stop_source cancel) {
    return docker_owner_launch::run(std::move(init), std::move(http), std::move(cancel));
  };
  steps.recover = [](const std::filesystem::path& job, const std::string& project) {
    return docker_recovery::recover(job, project);
  };
  steps.recover_and_retire = [](const std::filesystem::path& job, const std::string& project) {
    return docker_recovery::recover_and_retire(job, project);
  };
  steps.settled = [](const std::filesystem::path& job) { return docker_ownership::settled(job); };
  // Selection may take as long as any Docker work of the job, and no longer.
  steps.select_daemon = [](std::stop_token cancel) -> std::expected<std::string, SourceFault> {
    // The control ties the caller's stop token and the time limits together, and the selection
    // runs under it.
    auto control = inspection::InspectionControl::create(
        cancel, inspection::InspectionLimits::with_times(std::chrono::seconds(900),
                                                         std::chrono::seconds(10)));
    if (!control)
      return std::unexpected(control.error());
    docker_platform::GitProcess slot;
    auto daemon = docker_platform::DockerDaemon::selected(slot, *control);
    if (!daemon)
      return std::unexpected(daemon.error());
    // The choice is handed on as text, which the worker stores in DockerInit. A daemon that cannot
    // be written therefore counts as a failed selection.
    auto text = daemon->write();
    if (!text)
      return std::unexpected(SourceFault(SourceFault::Kind::EvidenceIncomplete));
    return std::move(*text);
  };
  return steps;
}

}  // namespace caldermoss::previews::docker_worker
