/*
 * Registers one handler for process-request lines, which looks up the job service anew for each
 * line and wraps it in a short-lived adapter. The shared delivery code gets that adapter along
 * with the line, and its calls come back as requests for a job or as the stop of an import's jobs.
 * The copy and source callbacks do nothing here.
 */
#include "imports/process/jobs/lines/process_lines.hpp"

#include <utility>

#include "imports/events/import_events.hpp"

namespace caldermoss::imports::process_lines {
namespace {

namespace live = sidecar::live_event_delivery;

// Only the process requests reach here; the other import lines have their own deliverers.
class ProcessJobs final : public import_events::ImportJobs {
 public:
  explicit ProcessJobs(Services services) : services_(std::move(services)) {}

  void process_requested(std::string job_ref, std::uint64_t generation) override {
    services_.jobs->requested(services_.app, job_ref, generation);
  }
  void revoke_processes(const std::string& import_ref) override {
    services_.jobs->revoke(import_ref);
  }
  void schedule_copy(std::string, std::string, std::uint64_t, bool, bool) override {}
  void stop_copy(const std::string&) override {}
  void reconcile_copy_terminal(const types::StatusView&, bool) override {}
  void reconcile_sources_terminal(const types::StatusView&) override {}

 private:
  Services services_;
};

}  // namespace

std::expected<void, std::string> register_lines(live::LineRegistry& registry, FindServices find) {
  return registry.add_type(import_events::kProcessType,
                           [find = std::move(find)](const live::EventLine& line) {
                             auto services = find();
                             // An empty lookup and a null job service are treated alike, so
                             // nothing below has to check `jobs` again.
                             if (!services || !services->jobs)
                               return live::StdoutEventOutcome::ignored;
                             // The adapter holds its own share of the job service, which therefore
                             // lives at least until delivery returns.
                             ProcessJobs jobs(std::move(*services));
                             return import_events::deliver_process_request(
                                 line.connections, jobs, line.text, line.generation);
                           });
}

}  // namespace caldermoss::imports::process_lines
