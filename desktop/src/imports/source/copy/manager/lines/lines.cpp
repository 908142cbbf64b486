/*
 * Routes two types of event line from the agent service to the copy service. register_lines gives
 * both types the same kind of deliverer. For each line the deliverer looks the services up anew,
 * wraps them in a CopyJobs and lets the import event code choose which of its methods to call.
 */
#include "imports/source/copy/manager/lines/lines.hpp"

#include <utility>

#include "imports/events/import_events.hpp"
#include "imports/source/copy/lifecycle/source_copy_lifecycle.hpp"
#include "imports/source/selection/registry/source_registry.hpp"
#include "result/try.hpp"

namespace caldermoss::imports::source_copy_manager::lines {

namespace live = sidecar::live_event_delivery;

namespace {

// The copy side of the import lines; the imported-command jobs are not this service's.
class CopyJobs final : public import_events::ImportJobs {
 public:
  // The methods dereference `copies` without a test, so a CopyJobs may only be built from services
  // whose `copies` is set; deliverer checks that first.
  explicit CopyJobs(Services services) : services_(std::move(services)) {}

  void schedule_copy(std::string import_ref, std::string operation_ref, std::uint64_t generation,
                     bool stop_requested, bool recovery) override {
    (void)dispatch::schedule_copy(
        *services_.copies, services_.copy,
        {std::move(import_ref), std::move(operation_ref), generation, stop_requested, recovery});
  }
  void stop_copy(const std::string& import_ref) override { services_.copies->stop(import_ref); }
  void reconcile_copy_terminal(const types::StatusView& view, bool force) override {
    source_copy_lifecycle::reconcile_terminal(*services_.copies, view, force);
  }
  void reconcile_sources_terminal(const types::StatusView& view) override {
    if (services_.copies->selections())
      services_.copies->selections()->reconcile_terminal(view);
  }
  void process_requested(std::string, std::uint64_t) override {}
  void revoke_processes(const std::string& import_ref) override {
    if (services_.revoke_processes)
      services_.revoke_processes(import_ref);
  }

 private:
  Services services_;
};

live::LineDeliverer deliverer(FindServices find) {
  return [find = std::move(find)](const live::EventLine& line) {
    auto services = find();
    if (!services || !services->copies)
      return live::StdoutEventOutcome::ignored;
    // The jobs object lives only for this call. A copy task outlasts it because schedule_copy
    // gives the task its own copies of the services.
    CopyJobs jobs(std::move(*services));
    return import_events::deliver_project_import_event(line.connections, jobs, line.sink, line.text,
                                                       line.generation);
  };
}

}  // namespace

std::expected<void, std::string> register_lines(live::LineRegistry& registry, FindServices find) {
  // `find` is copied here because the second registration still needs it.
  CALDERMOSS_CHECK(registry.add_type(import_events::kCopyType, deliverer(find)));
  return registry.add_type(import_events::kChangedType, deliverer(std::move(find)));
}

}  // namespace caldermoss::imports::source_copy_manager::lines
