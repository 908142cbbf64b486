/*
 * Supplies the default timings or, when CALDERMOSS_NATIVE_TIMINGS_TEST_OVERRIDE is defined at
 * compile time, those defaults with members replaced by millisecond counts from a JSON file whose
 * path comes from an environment variable.
 */
#include "artifact_analysis/native_timings/native_timings.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "json/strict_json.hpp"
#include "log/log.hpp"

namespace caldermoss::artifact_analysis::native_timings {

NativeTimings from_environment() {
  NativeTimings timings;
#ifdef CALDERMOSS_NATIVE_TIMINGS_TEST_OVERRIDE
  const char* path = std::getenv(std::string(kOverrideVariable).c_str());
  if (path == nullptr)
    return timings;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str());
  auto reader = value ? json::ObjectReader::over(*value, json::UnknownMembers::reject)
                      : std::unexpected(value.error());
  if (!reader) {
    log::warn("Ignoring the native timing override: it is not a JSON object.");
    return timings;
  }
  // Values go into a copy so that a bad member met late in the loop still returns the untouched
  // defaults, not a half-applied mix.
  NativeTimings overridden = timings;
  for (auto [name, slot] :
       {std::pair{"imageAttemptMs", &overridden.image_attempt},
        std::pair{"providerRequestMs", &overridden.provider_request},
        std::pair{"stagedActivationMs", &overridden.staged_activation},
        std::pair{"analysisActivationMs", &overridden.analysis_activation},
        std::pair{"generateMs", &overridden.generate}, std::pair{"pollMs", &overridden.poll}}) {
    auto ms = reader->optional_u64(name);
    if (!ms) {
      log::warn("Ignoring the native timing override: a value is not a count.");
      return timings;
    }
    // An absent member keeps its default. The cap, 24 hours, is applied while the count is still
    // unsigned, so 100000000 becomes 86400000 and a huge count can't turn negative in the cast.
    if (*ms)
      *slot = std::chrono::milliseconds(
          static_cast<std::int64_t>(std::min<std::uint64_t>(**ms, 86'400'000)));
  }
  // Has to follow the loop, since a member counts as known only once it has been asked for.
  if (!reader->finish()) {
    log::warn("Ignoring the native timing override: it has an unknown member.");
    return timings;
  }
  return overridden;
#else
  return timings;
#endif
}

}  // namespace caldermoss::artifact_analysis::native_timings
