#pragma once

// Progress of one attempt, told to the agent service as it happens: one POST per report, on the
// connection current at that moment, so a restarted service hears the rest of a running attempt.

#include <string>
#include <string_view>

#include "async_runtime/clock.hpp"
#include "media/generation/runner/context.hpp"
#include "sidecar/supervisor/supervisor.hpp"

namespace caldermoss::media_generation::sidecar_host {

// "/media-generation/native/<id>/<rest>"
std::string attempt_route(std::string_view attempt_id, std::string_view rest);

class LiveHost final : public runner::PhaseSink {
 public:
  // `report_limit` bounds each report, so a stalled agent service cannot hold the attempt.
  LiveHost(const sidecar::SidecarSupervisor& supervisor, std::string attempt_id,
           async_runtime::Duration report_limit,
           const async_runtime::Clock& clock = async_runtime::steady_clock())
      : supervisor_(supervisor),
        attempt_id_(std::move(attempt_id)),
        report_limit_(report_limit),
        clock_(clock) {}

  std::expected<void, runner::MediaFailure> phase(
      std::string_view name, const std::optional<std::string>& provider_operation) override;
  std::expected<void, runner::MediaFailure> quoted(double estimate_usd) override;
  std::expected<void, runner::MediaFailure> provider_pending(
      std::string_view provider_operation, std::string_view credential_revision,
      std::string_view provider_scope) override;
  std::expected<void, runner::MediaFailure> downloading(
      const std::optional<std::string>& expires_at) override;
  bool checkpoint(const contracts::RetrievalCheckpoint& checkpoint) override;

 private:
  bool post(const json::Value& body);

  const sidecar::SidecarSupervisor& supervisor_;
  std::string attempt_id_;
  async_runtime::Duration report_limit_;
  const async_runtime::Clock& clock_;
};

}  // namespace caldermoss::media_generation::sidecar_host
