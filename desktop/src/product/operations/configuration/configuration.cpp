/*
 * Turns a JSON text into a CaptureTransport, accepting it as a whole or not at all. The text is
 * parsed, read into a private Configuration record and then checked for schema version,
 * environment and, if an analytics service is named, its origin, project id and token. A failure
 * at any stage ends in the same empty transport and one log line, so callers have no error to
 * handle.
 */
#include "product/operations/configuration/configuration.hpp"

#include <algorithm>
#include <expected>
#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "log/log.hpp"
#include "result/try.hpp"

namespace caldermoss::product_operations {

namespace {

#include "built_in.inc"

constexpr std::string_view kTokenPrefix = "phc_";

struct Configuration {
  std::uint32_t schema_version = 0;
  std::string environment;
  // Any value: crash reporting reads it itself.
  std::optional<json::Value> sentry;
  std::optional<AnalyticsService> posthog;
};

namespace record = json::record;
constexpr record::Options kForm{.array_form = false, .located = true};

constexpr auto kService = record::fields<AnalyticsService>(
    kForm, record::required<record::Text>("origin", &AnalyticsService::origin),
    record::required<record::Text>("projectId", &AnalyticsService::project_id),
    record::required<record::Text>("projectToken", &AnalyticsService::project_token));

constexpr auto kConfiguration = record::fields<Configuration>(
    kForm,
    record::required<record::Int<std::uint32_t>>("schemaVersion", &Configuration::schema_version),
    record::required<record::Text>("environment", &Configuration::environment),
    record::optional<record::Any>("sentry", &Configuration::sentry),
    record::optional<record::Of<kService>>("posthog", &Configuration::posthog));

// Text that is not valid JSON and JSON of the wrong shape both come back as a ReadError, so the
// caller needs only one test.
std::expected<Configuration, json::ReadError> read(std::string_view text) {
  CALDERMOSS_TRY(value, json::parse(text));
  return record::read(kConfiguration, value);
}

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool project_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::all_of(text.begin(), text.end(), [](char c) {
    return alnum(c) || c == '-' || c == '.' || c == '_';
  });
}

// The length counts the prefix: the shortest accepted token has 16 characters, 4 of prefix and 12
// after it.
bool project_token(std::string_view text) {
  return text.size() >= 16 && text.size() <= 256 && text.starts_with(kTokenPrefix) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

}  // namespace

std::string_view built_in_text() {
  return kBuiltInText;
}

std::string_view built_in_origin() {
  return kBuiltInOrigin;
}

CaptureTransport CaptureTransport::from_text(std::string_view text, std::string_view origin) {
  auto config = read(text);
  // The test of config comes first because the later ones dereference it. A missing posthog entry
  // is fine and gives an environment without a service, but a present one with a single bad field
  // rejects everything, the environment included. The origin must match exactly, so even an extra
  // trailing slash fails.
  const bool usable = config && config->schema_version == 1 &&
                      (config->environment == "production" || config->environment == "staging") &&
                      (!config->posthog || (config->posthog->origin == origin &&
                                            project_id(config->posthog->project_id) &&
                                            project_token(config->posthog->project_token)));
  if (!usable) {
    log::always("{}", kUnavailableLine);
    return CaptureTransport{};
  }
  return CaptureTransport{std::move(config->environment), std::move(config->posthog)};
}

CaptureTransport CaptureTransport::installed() {
  return from_text(kBuiltInText, kBuiltInOrigin);
}

}  // namespace caldermoss::product_operations
