/*
 * Supplies the wait limits for image attempts and file analyses. Without the test macro the
 * function returns the defaults and reads neither the environment nor a file. With it, a JSON file
 * may replace single values, but the file counts as a whole: one bad member leaves every default
 * in place.
 */
#include "media/analysis/native_timings/native_timings.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "json/record.hpp"
#include "log/log.hpp"

namespace caldermoss::artifact_analysis::native_timings {

#ifdef CALDERMOSS_NATIVE_TIMINGS_TEST_OVERRIDE
namespace {

// Milliseconds for each timing the override changes.
struct Override {
  // Empty means the member was absent, and the default for that timing stays.
  std::optional<std::uint64_t> image_attempt;
  std::optional<std::uint64_t> provider_request;
  std::optional<std::uint64_t> staged_activation;
  std::optional<std::uint64_t> analysis_activation;
  std::optional<std::uint64_t> generate;
  std::optional<std::uint64_t> poll;
};

namespace record = json::record;
using record::optional;
using record::U64;
constexpr auto kOverride = record::fields<Override>(
    record::Options{.array_form = false, .located = true},
    optional<U64>("imageAttemptMs", &Override::image_attempt),
    optional<U64>("providerRequestMs", &Override::provider_request),
    optional<U64>("stagedActivationMs", &Override::staged_activation),
    optional<U64>("analysisActivationMs", &Override::analysis_activation),
    optional<U64>("generateMs", &Override::generate), optional<U64>("pollMs", &Override::poll));

}  // namespace
#endif

NativeTimings from_environment() {
  NativeTimings timings;
#ifdef CALDERMOSS_NATIVE_TIMINGS_TEST_OVERRIDE
  const char* path = std::getenv(std::string(kOverrideVariable).c_str());
  if (path == nullptr)
    return timings;
  // A file that cannot be opened gives an empty text, which does not parse and so ends in the
  // first warning below.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  // A parse error is carried into `read`, so one branch handles both kinds of failure.
  auto read = value ? json::record::read(kOverride, *value) : std::unexpected(value.error());
  if (!read) {
    // `value` is tested first, since after a failed parse there is no value to ask for its type.
    if (!value || !value->is_object())
      log::warn("Ignoring the native timing override: it is not a JSON object.");
    else if (read.error().kind == json::ReadErrorKind::unknown_member)
      log::warn("Ignoring the native timing override: it has an unknown member.");
    else
      log::warn("Ignoring the native timing override: a value is not a count.");
    return timings;
  }
  NativeTimings overridden = timings;
  // Counts are capped at 86,400,000 ms, which is 24 hours: 90,000,000 becomes 86,400,000, while 20
  // stays 20. The cap comes before the cast, so a huge unsigned count cannot turn negative.
  for (auto [ms, slot] :
       {std::pair{read->image_attempt, &overridden.image_attempt},
        std::pair{read->provider_request, &overridden.provider_request},
        std::pair{read->staged_activation, &overridden.staged_activation},
        std::pair{read->analysis_activation, &overridden.analysis_activation},
        std::pair{read->generate, &overridden.generate}, std::pair{read->poll, &overridden.poll}}) {
    if (ms)
      *slot = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(*ms, 86'400'000)));
  }
  return overridden;
#else
  return timings;
#endif
}

}  // namespace caldermoss::artifact_analysis::native_timings
