/*
 * Carries one Together attempt from the account check to the staged video. TogetherFlow::run asks
 * whoami for the key's account scope, then either submits a new job or looks up the one the claim
 * names; both paths end in the same TogetherJob, which is polled until it is no longer pending and
 * then downloaded. together_request builds every API request here, so each one goes to addresses
 * the guarded HTTP layer has checked. Along the way run records scope, job id, cost and cleanup as
 * soon as each is known, because almost any step can return early.
 */
#include "media/generation/providers/together/flow/together_flow.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "media/generation/providers/together/inputs/together_inputs.hpp"
#include "media/generation/transport/transport.hpp"
#include "providers/keys/endpoints/endpoints.hpp"
#include "secret/secret_buffer.hpp"

namespace caldermoss::media_generation::together_flow {
namespace {

using contracts::FailureCode;
using contracts::ProviderCleanup;

constexpr std::string_view kWhoami = "/v1/whoami";

// Streams a download into the attempt's output.
class StagedSink final : public together_http::OutputWriter {
 public:
  explicit StagedSink(runner::StagedWriter& writer) : writer_(writer) {}
  std::uint64_t room() const override { return writer_.room(); }
  std::expected<void, MediaFailure> write(std::string_view bytes) override {
    return writer_.write(bytes);
  }

 private:
  // Borrowed, so the sink must not outlive the attempt's writer.
  runner::StagedWriter& writer_;
};

// Waits one poll interval on the runner's clock; a sleep cut short by the stop token becomes
// canceled.
std::expected<void, MediaFailure> pause(const runner::RunnerTimings& timings,
                                        std::stop_token cancel) {
  if (async_runtime::sleep_for(*timings.clock, timings.poll_interval, cancel))
    return {};
  return std::unexpected(MediaFailure(FailureCode::canceled));
}

}  // namespace

Settings default_settings() {
  const auto endpoints = provider_keys::endpoints::from_environment();
  Settings s;
  s.base = endpoints.together;
  s.guard = together_http::settings_from_environment(endpoints.http);
  return s;
}

// Checks the URL and resolves the host before the key is touched, so no credential is attached to
// a request whose host was refused. Resolution is repeated for each request, polls included.
std::expected<outside_http::Request, MediaFailure> together_request(const Settings& settings,
                                                                    std::string_view key,
                                                                    std::string_view path,
                                                                    bool submission,
                                                                    std::stop_token cancel) {
  const std::string url = settings.base + std::string(path);
  auto checked = together_http::validate_url(url);
  if (!checked)
    return std::unexpected(checked.error());
  auto planned = together_http::client(settings.guard, *checked, cancel);
  if (!planned) {
    // A cancel keeps its own code; the other planning failures are renamed after what the request
    // was for, since the guard's download code would mislead here.
    if (planned.error().code == FailureCode::canceled)
      return std::unexpected(planned.error());
    const FailureCode code = path == kWhoami ? FailureCode::credential_unavailable
                             : submission    ? FailureCode::provider_failed
                                             : FailureCode::outcome_unknown;
    return std::unexpected(MediaFailure(code));
  }
  auto request =
      planned->request(submission ? outside_http::Method::post : outside_http::Method::get, url);
  // The header value is assembled inside a SecretBuffer, so the key is not copied into an ordinary
  // string on the way.
  secret::SecretBuffer value = secret::SecretBuffer::copy_of("Bearer ");
  value.append(key);
  request.credential_header =
      std::make_pair(std::string("Authorization"), secret::SecretString(std::move(value)));
  return request;
}

// Job ids go into the path unescaped, so job_id must already have passed valid_job_id. Failures
// that leave the job's fate open, such as a lost connection, a 500 or an unreadable answer, come
// back as outcome_unknown.
std::expected<together::TogetherJob, MediaFailure> observe_together(const Settings& settings,
                                                                    std::string_view key,
                                                                    std::string_view job_id,
                                                                    std::stop_token cancel) {
  auto request =
      together_request(settings, key, "/v2/videos/" + std::string(job_id), false, cancel);
  if (!request)
    return std::unexpected(request.error());
  request->time_limit = std::chrono::milliseconds(60'000);
  request->stop = cancel;
  // A refused status is judged by itself; its body is not read.
  request->body_cap = [](std::uint16_t status) -> std::size_t {
    return status >= 200 && status <= 299 ? kAnswerCap : 0;
  };
  const auto reply = outside_http::send(settings.guard.http, *request);
  const MediaFailure unknown(FailureCode::outcome_unknown);
  if (!reply) {
    // The token is looked at too, so a transport error that coincides with a cancel is still
    // reported as canceled.
    if (reply.error().stopped || cancel.stop_requested())
      return std::unexpected(MediaFailure(FailureCode::canceled));
    return std::unexpected(unknown);
  }
  switch (reply->status) {
    case 400:
    case 422:
      return std::unexpected(MediaFailure(FailureCode::request_rejected));
    case 401:
      return std::unexpected(MediaFailure(FailureCode::credential_invalid));
    case 403:
      return std::unexpected(MediaFailure(FailureCode::credential_unavailable));
    // The provider no longer knows the job, so this is a definite failure and not an unknown
    // outcome.
    case 404:
    case 410:
      return std::unexpected(MediaFailure(FailureCode::provider_failed));
    case 429:
      return std::unexpected(MediaFailure(FailureCode::quota_exhausted));
    default:
      if (reply->status < 200 || reply->status > 299)
        return std::unexpected(unknown);
  }
  auto doc = transport::parse_response(reply->status, reply->body, FailureCode::outcome_unknown);
  if (!doc)
    return std::unexpected(unknown);
  auto job = together::parse_job(*doc, job_id);
  if (!job)
    return std::unexpected(unknown);
  return job;
}

// For a reconcile the claim must have passed together_capability::validate: provider_operation is
// dereferenced here without a further check.
std::expected<runner::FlowSuccess, MediaFailure> TogetherFlow::run(
    const runner::AttemptContext& context, runner::AttemptState state, runner::StagedWriter& writer,
    const runner::RunnerTimings& timings) const {
  const auto& claim = context.claim;
  const std::stop_token cancel = context.cancellation->token();
  const bool reconcile = claim.operation == contracts::Operation::together_reconcile;
  const transport::MediaTransport api(settings_.base, settings_.guard.http);
  const MediaFailure unknown(FailureCode::outcome_unknown);

  // The job already exists at the provider, so its facts and the retained state are set before the
  // first request, which may itself fail.
  if (reconcile) {
    state.facts.provider_scope = claim.provider_scope;
    state.facts.provider_operation = claim.provider_operation;
    context.submitted.store(contracts::kProviderHolds);
    state.cleanup = ProviderCleanup::retained;
  }

  auto whoami = together_request(settings_, context.api_key, kWhoami, false, cancel);
  if (!whoami)
    return std::unexpected(whoami.error());
  auto account = transport::send_read(api, std::move(*whoami), cancel, kAnswerCap,
                                      FailureCode::credential_unavailable);
  if (!account)
    return std::unexpected(account.error());
  const auto scope = together::scope(*account);
  if (!scope)
    return std::unexpected(MediaFailure(FailureCode::credential_unavailable));

  together::TogetherJob job;
  if (reconcile) {
    // A job can be read just with a key of the account that made it. An absent claim scope also
    // compares unequal and is refused.
    if (claim.provider_scope != *scope)
      return std::unexpected(MediaFailure(FailureCode::credential_context_mismatch));
    auto seen = observe_together(settings_, context.api_key, *claim.provider_operation, cancel);
    if (!seen)
      return std::unexpected(seen.error());
    job = std::move(*seen);
    if (job.cost)
      state.facts.cost_usd = job.cost;
  } else {
    state.facts.provider_scope = *scope;
    auto inputs = together_inputs::read(context.staging, claim);
    if (!inputs)
      return std::unexpected(inputs.error());
    // The body has to be built before the inputs are cleared; clearing then lets go of the file
    // contents before the upload starts.
    const auto body = together::request_body(claim, *inputs);
    inputs->clear();
    // Prepared ahead of the phase report, so a host that cannot be used ends the attempt before
    // submission_started is announced.
    auto submission = together_request(settings_, context.api_key, "/v2/videos", true, cancel);
    if (!submission)
      return std::unexpected(submission.error());
    if (auto reported = context.host.phase("submission_started", std::nullopt); !reported)
      return std::unexpected(reported.error());
    // From here a failure may leave a job behind that nobody has the id of, hence unknown until a
    // valid id has been read.
    state.cleanup = ProviderCleanup::unknown;
    submission->body = body.dump();
    submission->headers.emplace_back("Content-Type", "application/json");
    auto answer = transport::send_generation(api, std::move(*submission), context.submitted, cancel,
                                             kAnswerCap);
    if (!answer)
      return std::unexpected(answer.error());
    // An answer that is not an object takes the same route as one without an id: find is skipped
    // and end() stands in for the result.
    const auto id = answer->is_object() ? answer->find("id") : answer->end();
    if (id == answer->end() || !id->is_string() ||
        !together::valid_job_id(id->get_ref<const std::string&>()))
      return std::unexpected(unknown);
    const std::string job_id = id->get<std::string>();
    // The id is recorded and handed to the host before the rest of the answer is parsed. If
    // parse_job then fails, the job can still be found again by a reconcile.
    state.cleanup = ProviderCleanup::retained;
    state.facts.provider_operation = job_id;
    if (const auto reported_cost = together::cost(*answer))
      state.facts.cost_usd = *reported_cost;
    if (auto pending = context.host.provider_pending(job_id, context.credential_revision, *scope);
        !pending)
      return std::unexpected(pending.error());
    auto parsed = together::parse_job(*answer, job_id);
    if (!parsed)
      return std::unexpected(unknown);
    job = std::move(*parsed);
    state.facts.cost_usd = job.cost;
  }

  // The loop sets no limit of its own: it ends when the state changes, on a cancel, or at the
  // first poll that fails, which is not retried here. The pause comes first because the job has
  // just been seen.
  while (std::holds_alternative<together::Pending>(job.state)) {
    if (auto waited = pause(timings, cancel); !waited)
      return std::unexpected(waited.error());
    auto seen = observe_together(settings_, context.api_key, job.id, cancel);
    if (!seen)
      return std::unexpected(seen.error());
    job = std::move(*seen);
    // A poll without a cost leaves the earlier figure in place.
    if (job.cost)
      state.facts.cost_usd = job.cost;
  }
  if (const auto* failed = std::get_if<together::Failed>(&job.state))
    return std::unexpected(MediaFailure(failed->code));
  if (auto reported = context.host.phase("downloading", std::nullopt); !reported)
    return std::unexpected(reported.error());
  StagedSink sink(writer);
  // std::get relies on Pending and Failed having been ruled out above.
  if (auto fetched = together_http::download(
          settings_.guard, std::get<together::Completed>(job.state).video_url, sink, cancel);
      !fetched)
    return std::unexpected(fetched.error());
  return runner::FlowSuccess{};
}

}  // namespace caldermoss::media_generation::together_flow
