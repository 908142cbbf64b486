#include "media/generation/providers/higgsfield/flow/higgsfield_flow.hpp"

#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "digest/digest.hpp"
#include "media/generation/providers/higgsfield/higgsfield.hpp"
#include "media/generation/transport/transport.hpp"
#include "providers/keys/endpoints/endpoints.hpp"
#include "secret/secret_buffer.hpp"
#include "text/ascii.hpp"

namespace caldermoss::media_generation::higgsfield_flow {
namespace {

using contracts::FailureCode;
using contracts::ProviderCleanup;
using outside_http::Method;

constexpr std::chrono::milliseconds kUploadLimit{120'000};
constexpr std::chrono::milliseconds kCancelLimit{5'000};

MediaFailure failure(FailureCode code) {
  return MediaFailure(code);
}

class StagedSink final : public together_http::OutputWriter {
 public:
  explicit StagedSink(runner::StagedWriter& writer) : writer_(writer) {}
  std::uint64_t room() const override { return writer_.room(); }
  std::expected<void, MediaFailure> write(std::string_view bytes) override {
    return writer_.write(bytes);
  }

 private:
  runner::StagedWriter& writer_;
};

// Sign, digits with an optional fraction, an optional exponent; nothing around it.
bool decimal_text(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-'))
    ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++digits;
  }
  if (digits == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i, ++exp;
    if (exp == 0)
      return false;
  }
  return i == s.size();
}

const json::Value* member(const json::Value& v, const char* name) {
  if (!v.is_object())
    return nullptr;
  const auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

struct Api {
  const Settings& settings;
  std::string_view key;
  std::stop_token cancel;

  std::expected<outside_http::Request, MediaFailure> request(std::string_view route,
                                                             Method method) const {
    const std::string url = settings.base + std::string(route);
    auto checked = together_http::validate_url(url);
    if (!checked)
      return std::unexpected(checked.error());
    auto planned = together_http::client(settings.guard, *checked, cancel);
    if (!planned)
      return std::unexpected(planned.error());
    auto r = planned->request(method, url);
    secret::SecretBuffer value = secret::SecretBuffer::copy_of("Key ");
    value.append(key);
    r.credential_header =
        std::make_pair(std::string("Authorization"), secret::SecretString(std::move(value)));
    return r;
  }
};

void with_json(outside_http::Request& r, const json::Value& body) {
  r.body = body.dump();
  r.headers.emplace_back("Content-Type", "application/json");
}

// The headers the upload address asks for, in ascending name order, when every one is allowed.
std::expected<std::vector<std::pair<std::string, std::string>>, MediaFailure> upload_headers(
    const json::Value& answer, std::string_view mime_type) {
  const json::Value* headers = member(answer, "upload_headers");
  if (headers == nullptr || !headers->is_object())
    return std::unexpected(failure(FailureCode::output_invalid));
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : headers->items()) {
    const std::string lower = text::ascii_lower(name);
    const bool allowed = lower == "x-amz-acl" || lower == "content-type" ||
                         lower == "x-amz-tagging" || lower == "x-amz-server-side-encryption";
    if (name.empty() || !allowed || !value.is_string())
      return std::unexpected(failure(FailureCode::output_invalid));
    if (lower == "content-type" && value.get_ref<const std::string&>() != mime_type)
      return std::unexpected(failure(FailureCode::output_invalid));
    sorted.emplace(name, value.get<std::string>());
  }
  return std::vector<std::pair<std::string, std::string>>(sorted.begin(), sorted.end());
}

std::expected<std::string, MediaFailure> checked_url(const json::Value& answer, const char* name) {
  const json::Value* v = member(answer, name);
  if (v == nullptr || !v->is_string())
    return std::unexpected(failure(FailureCode::output_invalid));
  if (auto ok = together_http::validate_url(v->get_ref<const std::string&>()); !ok)
    return std::unexpected(ok.error());
  return v->get<std::string>();
}

}  // namespace

Settings default_settings() {
  const auto endpoints = provider_keys::endpoints::from_environment();
  Settings s;
  s.base = endpoints.higgsfield;
  if (!s.base.ends_with('/'))
    s.base += '/';
  s.guard = together_http::settings_from_environment(endpoints.http);
  return s;
}

std::expected<double, MediaFailure> quote(const json::Value& estimate) {
  const json::Value* usd = member(estimate, "usd");
  if (usd == nullptr || !usd->is_string() || !decimal_text(usd->get_ref<const std::string&>()))
    return std::unexpected(failure(FailureCode::output_invalid));
  const double value = std::strtod(usd->get_ref<const std::string&>().c_str(), nullptr);
  if (!std::isfinite(value) || value < 0)
    return std::unexpected(failure(FailureCode::output_invalid));
  return value;
}

std::expected<std::string, MediaFailure> job_id(const json::Value& submission) {
  const json::Value* id = member(submission, "request_id");
  if (id == nullptr || !id->is_string() || !higgsfield::valid_id(id->get_ref<const std::string&>()))
    return std::unexpected(failure(FailureCode::outcome_unknown));
  return id->get<std::string>();
}

std::expected<JobState, MediaFailure> state(std::string_view request_id,
                                            const json::Value& answer) {
  const json::Value* id = member(answer, "request_id");
  if (id == nullptr || !id->is_string() ||
      !higgsfield::valid_id(id->get_ref<const std::string&>()) ||
      id->get_ref<const std::string&>() != request_id)
    return std::unexpected(failure(FailureCode::outcome_unknown));
  const json::Value* status = member(answer, "status");
  if (status == nullptr || !status->is_string())
    return std::unexpected(failure(FailureCode::outcome_unknown));
  const auto& s = status->get_ref<const std::string&>();
  if (s == "queued")
    return Queued{};
  if (s == "in_progress")
    return InProgress{};
  if (s == "completed") {
    const json::Value::json_pointer at("/video/url");
    if (!answer.contains(at) || !answer.at(at).is_string())
      return std::unexpected(failure(FailureCode::output_invalid));
    const auto& url = answer.at(at).get_ref<const std::string&>();
    if (auto ok = together_http::validate_url(url); !ok)
      return std::unexpected(ok.error());
    return Done{url};
  }
  if (s == "nsfw")
    return std::unexpected(failure(FailureCode::safety_blocked));
  if (s == "failed" || s == "canceled")
    return std::unexpected(failure(FailureCode::provider_failed));
  return std::unexpected(failure(FailureCode::outcome_unknown));
}

std::optional<std::string> provider_scope(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  auto hex = digest::sha256_hex(key.substr(0, colon));
  if (!hex)
    return std::nullopt;
  return std::move(*hex);
}

std::expected<runner::FlowSuccess, MediaFailure> HiggsfieldFlow::run(
    const runner::AttemptContext& context, runner::AttemptState attempt,
    runner::StagedWriter& writer, const runner::RunnerTimings& timings) const {
  const auto& claim = context.claim;
  const std::stop_token cancel = context.cancellation->token();
  const transport::MediaTransport sender(settings_.base, settings_.guard.http);
  const Api api{settings_, context.api_key, cancel};
  const auto scope = provider_scope(context.api_key);
  if (!scope)
    return std::unexpected(failure(FailureCode::request_rejected));

  std::string request_id;
  if (claim.operation == contracts::Operation::higgsfield_reconcile) {
    if (claim.provider_scope != *scope)
      return std::unexpected(failure(FailureCode::credential_context_mismatch));
    if (!claim.provider_operation || !higgsfield::valid_id(*claim.provider_operation))
      return std::unexpected(failure(FailureCode::request_rejected));
    context.submitted.store(contracts::kProviderHolds, std::memory_order_release);
    request_id = *claim.provider_operation;
  } else {
    if (!claim.higgsfield)
      return std::unexpected(failure(FailureCode::request_rejected));
    const auto& controls = *claim.higgsfield;
    if (controls.revision != context.credential_revision)
      return std::unexpected(failure(FailureCode::credential_context_mismatch));
    auto route = higgsfield::endpoint(claim);
    if (!route)
      return std::unexpected(route.error());

    std::vector<std::string> public_urls;
    for (const auto& input : claim.inputs) {
      attempt.cleanup = ProviderCleanup::unknown;
      if (auto path = context.staging.input_path(input); !path)
        return std::unexpected(path.error());
      auto bytes = staging::read_verified_input(context.staging, input);
      if (!bytes)
        return std::unexpected(bytes.error());
      auto ask = api.request("files/generate-upload-url", Method::post);
      if (!ask)
        return std::unexpected(ask.error());
      json::Value asked = json::Value::object();
      asked["content_type"] = input.mime_type;
      with_json(*ask, asked);
      auto answer = transport::send_read(sender, std::move(*ask), cancel, kAnswerCap,
                                         FailureCode::provider_failed);
      if (!answer)
        return std::unexpected(answer.error());
      auto upload_url = checked_url(*answer, "upload_url");
      if (!upload_url)
        return std::unexpected(upload_url.error());
      auto public_url = checked_url(*answer, "public_url");
      if (!public_url)
        return std::unexpected(public_url.error());
      auto planned =
          together_http::client(settings_.guard, *together_http::validate_url(*upload_url), cancel);
      if (!planned)
        return std::unexpected(planned.error());
      auto headers = upload_headers(*answer, input.mime_type);
      if (!headers)
        return std::unexpected(headers.error());
      // The upload address is the provider's storage, so it gets the file and not the key.
      auto put = planned->request(Method::put, *upload_url);
      put.headers = std::move(*headers);
      put.body = std::move(*bytes);
      put.time_limit = kUploadLimit;
      put.max_body_bytes = 0;
      put.stop = cancel;
      const auto sent = outside_http::send(settings_.guard.http, put);
      if (!sent) {
        if (sent.error().stopped || cancel.stop_requested())
          return std::unexpected(failure(FailureCode::canceled));
        return std::unexpected(failure(FailureCode::provider_failed));
      }
      if (sent->status < 200 || sent->status > 299)
        return std::unexpected(failure(FailureCode::provider_failed));
      public_urls.push_back(std::move(*public_url));
    }

    auto body = higgsfield::body(claim, public_urls);
    if (!body)
      return std::unexpected(body.error());
    auto estimate = api.request("estimate/" + *route, Method::post);
    if (!estimate)
      return std::unexpected(estimate.error());
    with_json(*estimate, *body);
    auto estimated = transport::send_read(sender, std::move(*estimate), cancel, kAnswerCap,
                                          FailureCode::provider_failed);
    if (!estimated)
      return std::unexpected(estimated.error());
    const auto usd = quote(*estimated);
    if (!usd)
      return std::unexpected(usd.error());
    if (controls.max_cost_usd && *usd > *controls.max_cost_usd)
      return std::unexpected(failure(FailureCode::cost_limit));

    auto submission = api.request(*route, Method::post);
    if (!submission)
      return std::unexpected(submission.error());
    submission->headers.emplace_back("Idempotency-Key", controls.idempotency_key);
    with_json(*submission, *body);
    if (auto reported = context.host.quoted(*usd); !reported)
      return std::unexpected(reported.error());
    attempt.cleanup = ProviderCleanup::unknown;
    auto answer = transport::send_generation(sender, std::move(*submission), context.submitted,
                                             cancel, kAnswerCap);
    if (!answer) {
      const auto code = answer.error().code;
      // Past a connection the job may exist, whatever came back.
      if ((code == FailureCode::provider_failed || code == FailureCode::output_too_large) &&
          context.submitted.load() != contracts::kNotSent)
        return std::unexpected(failure(FailureCode::outcome_unknown));
      return std::unexpected(answer.error());
    }
    auto id = job_id(*answer);
    if (!id)
      return std::unexpected(id.error());
    request_id = std::move(*id);
  }

  attempt.cleanup = ProviderCleanup::retained;
  attempt.facts.provider_operation = request_id;
  attempt.facts.provider_scope = *scope;
  if (auto pending = context.host.provider_pending(request_id, context.credential_revision, *scope);
      !pending)
    return std::unexpected(pending.error());

  const std::string status_route = "requests/" + request_id + "/status";
  bool last_queued = false;
  for (;;) {
    auto poll = api.request(status_route, Method::get);
    if (!poll)
      return std::unexpected(failure(poll.error().code == FailureCode::canceled
                                         ? FailureCode::canceled
                                         : FailureCode::outcome_unknown));
    auto answer = transport::send_read(sender, std::move(*poll), cancel, kAnswerCap,
                                       FailureCode::outcome_unknown);
    if (!answer)
      return std::unexpected(failure(answer.error().code == FailureCode::canceled
                                         ? FailureCode::canceled
                                         : FailureCode::outcome_unknown));
    auto seen = state(request_id, *answer);
    if (!seen)
      return std::unexpected(seen.error());
    if (const auto* done = std::get_if<Done>(&*seen)) {
      std::optional<std::string> expires;
      if (const json::Value* at = member(*answer, "expires_at"); at != nullptr && at->is_string())
        expires = at->get<std::string>();
      if (auto reported = context.host.downloading(expires); !reported)
        return std::unexpected(reported.error());
      StagedSink sink(writer);
      if (auto fetched = together_http::download(settings_.guard, done->video_url, sink, cancel);
          !fetched)
        return std::unexpected(fetched.error());
      return runner::FlowSuccess{};
    }
    last_queued = std::holds_alternative<Queued>(*seen);
    if (async_runtime::sleep_for(*timings.clock, timings.poll_interval, cancel))
      continue;
    // A job that has not started can still be called off; one that runs is left to finish.
    if (last_queued && claim.operation == contracts::Operation::higgsfield_video) {
      Api uncancelled{settings_, context.api_key, {}};
      if (auto call_off = uncancelled.request("requests/" + request_id + "/cancel", Method::post)) {
        call_off->time_limit = kCancelLimit;
        call_off->max_body_bytes = 0;
        (void)outside_http::send(settings_.guard.http, *call_off);
      }
    }
    return std::unexpected(failure(FailureCode::canceled));
  }
}

}  // namespace caldermoss::media_generation::higgsfield_flow
