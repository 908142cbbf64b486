/*
 * Settles which hosts receive usage batches and crash envelopes, and which extra certificate file
 * goes with them. The compile-time settings come first; a build with
 * CALDERMOSS_INGEST_TEST_OVERRIDE then lays a JSON file over them. from_environment ties the steps
 * together: it hands built_in's value and the file's text to with_override, and falls back to a
 * fresh built_in value when that refuses.
 */
#include "product/operations/ingest_hosts/ingest_hosts.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json/record.hpp"
#include "log/log.hpp"

namespace caldermoss::product_operations::ingest_hosts {

IngestHosts built_in() {
  IngestHosts hosts;
  const std::string_view analytics = CALDERMOSS_ANALYTICS_INGEST;
  const std::string_view crash = CALDERMOSS_CRASH_INGEST;
  if (!analytics.empty())
    hosts.analytics = std::string(analytics);
  // The word "dsn" is a switch, not a host: crash stays empty and make_diagnostics takes the host
  // from the DSN.
  if (crash == "dsn")
    hosts.crash_from_dsn = true;
  else if (!crash.empty())
    hosts.crash = std::string(crash);
  return hosts;
}

namespace {

struct Override {
  std::optional<std::string> analytics;
  std::optional<std::string> crash;
  std::optional<std::string> ca_file;
};

namespace record = json::record;
constexpr auto kOverride =
    record::fields<Override>(record::Options{.array_form = false, .located = true},
                             record::optional<record::Text>("analytics", &Override::analytics),
                             record::optional<record::Text>("crash", &Override::crash),
                             record::optional<record::Text>("caFile", &Override::ca_file));

std::string_view fault(const json::ReadError& error) {
  if (error.kind == json::ReadErrorKind::unknown_member)
    return "the ingest override has an unknown member";
  if (error.path.empty())
    return "the ingest override is not an object";
  if (error.path == "caFile")
    return "the ingest override's caFile is not text";
  return "the ingest override has a host that is not text";
}

}  // namespace

std::expected<IngestHosts, std::string> with_override(IngestHosts base,
                                                      std::string_view json_text) {
  json::ReadOptions options;
  options.max_bytes = 64 * 1024;
  auto value = json::parse(json_text, options);
  if (!value)
    return std::unexpected("the ingest override is not JSON");
  auto read = record::read(kOverride, *value);
  if (!read)
    return std::unexpected(std::string(fault(read.error())));
  // A host left out of the override keeps its base value. base is this function's own copy, so
  // refusing the second host also discards a first one already replaced.
  for (auto [host, slot] :
       {std::pair{&read->analytics, &base.analytics}, std::pair{&read->crash, &base.crash}}) {
    if (*host) {
      if (!(*host)->starts_with("https://"))
        return std::unexpected("an overridden ingest host is not https");
      *slot = std::move(**host);
    }
  }
  // An explicit crash host ends the use of the DSN's, so the two settings are not both on.
  if (read->crash)
    base.crash_from_dsn = false;
  if (read->ca_file)
    base.http.extra_ca_file = std::filesystem::path(*read->ca_file);
  return base;
}

IngestHosts from_environment() {
#ifdef CALDERMOSS_INGEST_TEST_OVERRIDE
  if (const char* path = std::getenv(std::string(kOverrideVariable).c_str())) {
    // A file that cannot be opened leaves the text empty, which is not JSON, so it ends in the
    // warning below.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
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
