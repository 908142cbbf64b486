/*
 * Works out which hosts receive analytics and crash reports. The values built in at compile time
 * are the base; a build with the test override enabled can replace them from a JSON file named by
 * an environment variable. An override that fails any check is dropped whole, with a warning.
 */
#include "product_operations/ingest_hosts/ingest_hosts.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json/strict_json.hpp"
#include "log/log.hpp"

namespace caldermoss::product_operations::ingest_hosts {

IngestHosts built_in() {
  IngestHosts hosts;
  const std::string_view analytics = CALDERMOSS_ANALYTICS_INGEST;
  const std::string_view crash = CALDERMOSS_CRASH_INGEST;
  if (!analytics.empty())
    hosts.analytics = std::string(analytics);
  // The word dsn is a marker and not a host: it sets the flag and leaves crash unset.
  if (crash == "dsn")
    hosts.crash_from_dsn = true;
  else if (!crash.empty())
    hosts.crash = std::string(crash);
  return hosts;
}

// Works on its own copy of base, so an error after the first host was replaced leaves nothing half
// changed for the caller.
std::expected<IngestHosts, std::string> with_override(IngestHosts base,
                                                      std::string_view json_text) {
  json::ReadOptions options;
  options.max_bytes = 64 * 1024;
  auto value = json::parse(json_text, options);
  if (!value)
    return std::unexpected("the ingest override is not JSON");
  auto reader = json::ObjectReader::over(*value, json::UnknownMembers::reject);
  if (!reader)
    return std::unexpected("the ingest override is not an object");
  for (auto [name, slot] :
       {std::pair{"analytics", &base.analytics}, std::pair{"crash", &base.crash}}) {
    auto host = reader->optional_string(name);
    if (!host)
      return std::unexpected("the ingest override has a host that is not text");
    // An absent host keeps the value from base.
    if (*host) {
      if (!(*host)->starts_with("https://"))
        return std::unexpected("an overridden ingest host is not https");
      *slot = std::move(**host);
      // An explicit crash host replaces the dsn choice, so the two are not set together.
      if (std::string_view(name) == "crash")
        base.crash_from_dsn = false;
    }
  }
  auto ca = reader->optional_string("caFile");
  if (!ca)
    return std::unexpected("the ingest override's caFile is not text");
  if (*ca)
    base.http.extra_ca_file = std::filesystem::path(**ca);
  // Comes after the known members have been read, since it reports whatever is left over.
  if (!reader->finish())
    return std::unexpected("the ingest override has an unknown member");
  return base;
}

IngestHosts from_environment() {
#ifdef CALDERMOSS_INGEST_TEST_OVERRIDE
  if (const char* path = std::getenv(std::string(kOverrideVariable).c_str())) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that can't be opened leaves the text empty, which fails as JSON and leads to the
    // built-in hosts.
    text << in.rdbuf();
    auto overridden = with_override(built_in(), text.str());
    if (overridden)
      return std::move(*overridden);
    log::warn("Ignoring the ingest override: {}.", overridden.error());
  }
#endif
  return built_in();
}

}  // namespace caldermoss::product_operations::ingest_hosts
